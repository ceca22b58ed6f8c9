#ifndef QUARNEX_TYPED_FILL_H
#define QUARNEX_TYPED_FILL_H

#include "catalogue.h"
#include "column_types.h"
#include "string_pool.h"
#include "value_kinds.h"

#include "worker_threads.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quarnex {

// The columns of a typed read, filled from the batches' cells on worker
// threads straight into the data of R vectors that the calling thread has
// allocated; only strings wait for the calling thread. Nothing here calls R.

// How a column is made.
enum class made_as : uint8_t {
  id,           // today's rule for "_id" columns: the integers batches read
  character,    // strings, as the character read gives them
  character_na, // the same, with the texts read as missing as NA
  by_r,         // strings, which R's type.convert() then types
  integer,
  real,
  logical,
  factor,
  date,
  datetime
};

// What guessing makes of a column whose values' kinds combine to `all`
// (AND of the read bits) and `any` (OR of the ask bits): by_r where only R
// can say.
made_as guessed_as(uint16_t all, uint16_t any);

// How a column is made where that is known before its cells are read:
// from the type it is given, or what a first pass settled it as. False for
// a guessed column that only its values can settle. Not for "_id" columns
// read by today's rule.
bool known_made_as(column_type type, settled_type settled, bool na_text,
                   made_as &how);

// The kind bit a value needs to be read as its column's type, or 0. A
// settled column needs what its guess found in every value of the first
// pass: a value without it was not there then.
uint16_t needed_kind(column_type type, settled_type settled);

// What a batch parses the cells of a column made as `how` into: none for
// those made of strings, or of factors, whose cells are values.
parsed_as parsed_for(made_as how);

// The value of a parsed cell of kinds `flags` and number `number`, where it
// fits its column and is not read as missing: what the fill makes of the
// same value in the dictionary.
inline int parsed_int(parsed_as as, uint16_t flags, double number) {
  return as == parsed_as::logical ? ((flags & kind::is_true) ? 1 : 0)
                                  : static_cast<int>(number);
}
inline double parsed_real(parsed_as as, uint16_t flags, double number) {
  return as == parsed_as::datetime && (flags & kind::date) ? number * 86400
                                                           : number;
}

inline bool made_of_strings(made_as how) {
  return how == made_as::character || how == made_as::character_na ||
         how == made_as::by_r;
}

struct typed_column {
  made_as how = made_as::character;
  // What a first pass settled the column as, for one that R types.
  settled_type settled = settled_type::none;
  // The data of the column's R vector, for those not made of strings.
  void *data = nullptr;
  // The kind bit a value needs to be read as the column's type, where
  // cells without it are NA (reported) rather than failing the read.
  uint16_t need = 0;
  // Whether a cell left out is NA, in a column made of strings.
  bool left_out_na = false;
  // A factor's levels in order of first appearance: the places of their
  // values among the document's distinct values, or `fill_inputs::n_values`
  // for the "" of cells left out where no cell holds "".
  std::vector<uint32_t> levels;
};

// Rows of a table in order: a batch's rows, or rows that no batch with
// cells holds (records without fields), whose cells are all left out.
struct row_segment {
  int32_t first_row = 0;
  int32_t rows = 0;
  batch_table *part = nullptr;
  // Once filled on a worker, where its table has no factor (whose walk
  // reads the batch's cells), the cells of its columns made of strings
  // alone, column after column in the table's order, and the batch's cells
  // are freed: the rest of the call does not hold the cells of numbers.
  bool compacted = false;
  std::vector<uint32_t> strings;
};

struct typed_table {
  std::size_t table = 0; // in the catalogue
  int32_t rows = 0;
  std::vector<typed_column> columns;
  std::vector<row_segment> segments;
  bool has_factor = false;
};

// A cell of a column made of strings, once translated: the place of its
// value among the document's distinct values, or one of these.
constexpr uint32_t cell_left_out = UINT32_MAX; // absent_text, as unsigned
constexpr uint32_t cell_na = UINT32_MAX - 1;

// What the fill reads; no thread writes it while the fill runs.
struct fill_inputs {
  std::vector<const value_kinds *> kinds; // by dictionary
  std::unordered_map<const value_dictionary *, std::size_t> dictionary_of;
  double na_real = 0;
  int na_integer = INT_MIN;
  int id_left_out = 0;    // what an "_id" cell left out holds: 0 or NA
  bool missing_na = false;
  uint32_t n_values = 0;  // the document's distinct values that are kept
  // By place among the distinct values, those read as missing, for the
  // columns made as character_na.
  std::vector<uint8_t> na_at;
  // Whether "" is read as missing: a factor's cells left out then are NA.
  bool empty_na = false;
  uint32_t empty_place = 0; // the place of "", or n_values
  // Whether the cells of columns made of strings are translated to places
  // on the workers (see cell_na), or left for the calling thread to look up.
  bool translated = true;

  const value_kinds &kinds_of(const batch_table &part) const {
    return *kinds[dictionary_of.at(part.dictionary)];
  }
};

// The segment's cells of every column not made of strings, and its cells of
// those made of strings translated (see cell_na), in place or compacted.
void fill_segment(typed_table &table, row_segment &segment,
                  const fill_inputs &in, std::vector<int32_t> &scratch);

// A factor column's codes and levels, walking its table in order.
// `level_of` is scratch of fill_inputs::n_values + 1 entries, all
// UINT32_MAX, and left so.
void fill_factor(typed_table &table, std::size_t column,
                 const fill_inputs &in, std::vector<uint32_t> &level_of);

// Sets the flags, in `needed` (one per value of dictionary `d`), of the
// values that the columns made of strings or factors hold.
void mark_needed(const std::vector<typed_table> &tables, std::size_t d,
                 const fill_inputs &in, std::vector<uint8_t> &needed);

// The distinct column of `part` that is the table's column `column`, or -1.
int32_t distinct_of(const batch_table &part, std::size_t column);

} // namespace quarnex

#endif
