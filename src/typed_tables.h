#ifndef QUARNEX_TYPED_TABLES_H
#define QUARNEX_TYPED_TABLES_H

#include "catalogue.h"
#include "column_types.h"
#include "string_pool.h"
#include "value_kinds.h"

#include <Rcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quarnex {

// A read that gives its columns types: what it was asked for, and the R
// functions it leaves to R, all called on the calling thread.
struct typed_read {
  type_spec spec;
  space_table spaces{};
  decimal_reach reach;
  // function(x): as.numeric(x), without its warning.
  SEXP numbers = R_NilValue;
  // function(x): type.convert(x, as.is = TRUE).
  SEXP convert = R_NilValue;
  // function(message): raises the error of a cell that does not convert.
  SEXP fail = R_NilValue;
  // The fill runs on threads from this many cells on.
  std::size_t threaded_cells = 0;
  // The calling thread's, for the workers that read numbers.
  float_mode floats;
};

// Below this many cells the fill of a typed read takes longer on threads
// than on the calling thread alone: on 15 cores, a read of the bench's
// dumps on 8 threads took 1.02 to 1.03 times as long with its fill on the
// threads as with it on the calling thread at 3.2 MB (91,000 cells), 0.95
// to 0.99 at 4.8 MB (136,000), 0.91 to 0.95 at 9.6 MB.
constexpr std::size_t least_threaded_cells = std::size_t(1) << 17;

// The bytes isspace() takes for white space in the session's locale.
space_table session_spaces();

// What type.convert() makes of the values together: r_double (also for
// integers or logicals, which the values R is asked about never are),
// r_complex or r_text. On the calling thread.
settled_type r_type_of(const typed_read &typed,
                       const std::vector<std::string> &values);

// What make_typed_tables() works from: the flattener's, once it has read
// the whole text.
struct typed_sources {
  table_catalogue &catalogue;
  // The batches with cells, in document order.
  const std::vector<std::unique_ptr<batch_records>> &batches;
  std::vector<value_dictionary *> dictionaries;
  std::vector<value_kinds *> kinds; // by dictionary
  // How an error names a table's row (counted from 1 in the catalogue),
  // for a read in parts or of several texts; "row N" where unset.
  std::function<std::string(std::string_view table, int64_t row)> row_named;
  // A table's row as the whole read counts it, where it is read in parts.
  std::function<int64_t(std::string_view table, int64_t row)> row_of;
};

// The named list of data frames of a typed read, as make_tables() gives
// it for today's columns (of the chosen tables only, with every table's
// name, when some are chosen). `between()` runs on the calling thread now
// and then, and may throw to stop the call.
Rcpp::List make_typed_tables(typed_sources &from, const typed_read &typed,
                             cetype_t encoding, bool missing_na, int threads,
                             std::size_t merge_values_per_thread,
                             const std::unordered_set<std::string> *chosen,
                             bool give_back,
                             const std::function<void()> &between);

} // namespace quarnex

#endif
