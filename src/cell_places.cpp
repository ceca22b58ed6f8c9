/*
 * Replaces dictionary numbers in text cells by places; a second run would take places for numbers.
 */
#include "cell_places.h"

#include "string_pool.h"

#include <cstddef>

namespace quarnex {

void translate_text_cells(batch_table &part) {
  if (part.cells.empty())
    return;
  const std::size_t rows = static_cast<std::size_t>(part.rows);
  const uint32_t *place = part.dictionary->place.data();
  for (std::size_t d = 0; d < part.distinct_is_id.size(); ++d) {
    if (part.distinct_is_id[d])
      continue;
    // Cells lie column by column: with 100 rows, column 2 starts at cell 200.
    int32_t *cells = part.cells.data() + d * rows;
    for (std::size_t i = 0; i < rows; ++i)
      if (cells[i] != absent_text)
        cells[i] = static_cast<int32_t>(place[cells[i]]);
  }
}

} // namespace quarnex
