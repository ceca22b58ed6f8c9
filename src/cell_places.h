#ifndef QUARNEX_CELL_PLACES_H
#define QUARNEX_CELL_PLACES_H

#include "catalogue.h"

#include <cstdint>

namespace quarnex {

// Once the dictionaries are merged, a batch's text cells can name their
// values by place among the document's distinct values rather than by
// number in the dictionary of the thread that read the batch. Looking the
// place up is a read of one of several threads' arrays for every cell, so
// worker threads do it, and the calling thread, the only one that may
// store R's strings, reads each cell's place straight from the cell.
// Nothing here calls R.

// A translated cell: the place of its value, or this for a cell its
// record left out (absent_text, read as unsigned). The merge keeps the
// places below it.
constexpr uint32_t place_left_out = UINT32_MAX;

// Every text cell of `part` made a place, in place.
void translate_text_cells(batch_table &part);

} // namespace quarnex

#endif
