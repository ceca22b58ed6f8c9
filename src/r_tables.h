#ifndef QUARNEX_R_TABLES_H
#define QUARNEX_R_TABLES_H

#include "catalogue.h"
#include "column_types.h"
#include "string_pool.h"

#include <Rcpp.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quarnex {

// The R values of a flattened document, made on the calling thread once
// every batch is merged: each distinct value once, then every table's data
// frame at its final size, filled batch by batch. A batch's cells are
// released as soon as its table is filled, so the working copy of the
// cells shrinks while the result grows.
// Each batch's cells name values by their number in the dictionary of the
// thread that read the batch, whose `place` says where the value stands in
// `distinct`. With `chosen`, the list holds only those tables, in document order, and comes
// as the first element of a list whose second is every table's name.
// `give_back`: the call freed enough memory for handing it back to the
// system to be worth its cost. With `threads` above one, the cells are
// translated to places on that many threads (translate_text_cells()) while
// the calling thread makes the columns and the strings; `between()` runs
// on the calling thread while it waits for them, and may throw to stop.
// With `made`, the strings are made elsewhere, and `distinct` is not read:
// once the columns are, `made()` gives them by place.
Rcpp::List make_tables(
    const table_catalogue &catalogue, const distinct_values &distinct,
    cetype_t encoding, bool missing_na,
    const std::unordered_set<std::string> *chosen, bool give_back,
    int threads, const std::function<void()> &between,
    const std::function<const std::vector<SEXP> &()> *made = nullptr);

// One R string per distinct value, in `values` by the value's place; the
// list returned keeps them. `between_blocks`, when set, runs after each
// block of 65536 strings.
Rcpp::List make_value_strings(
    const distinct_values &distinct, cetype_t encoding,
    std::vector<SEXP> &values,
    const std::function<void()> &between_blocks = std::function<void()>());

// The list of the chosen tables, and every table's name (see make_tables).
Rcpp::List with_table_names(Rcpp::List result,
                            const table_catalogue &catalogue,
                            cetype_t encoding);

SEXP make_string(std::string_view s, cetype_t encoding);
// Names `x` by the names in `list`, "index" as "index2" if `rename_index`.
void set_names(SEXP x, const name_list &list, bool rename_index,
               cetype_t encoding);

// Hands the memory the C library keeps back to the system.
void give_back_memory();
// A fill hands the memory back whenever it has freed this much since it
// last did.
constexpr std::size_t give_back_every = 64 * 1024 * 1024;

// A data frame of the tables: `table`, `rows` and `columns` (a list of the
// column names a read gives, "index2" included).
Rcpp::List make_listing(const table_catalogue &catalogue, cetype_t encoding);

// What a read in parts starts each part's catalogue from (catalogue_seed):
// a list of `tables`, `columns` (the names as the document has them, a
// character vector per table), `rows`, and `settled`, per table NULL or an
// integer vector of the settled_type of each column.
Rcpp::List make_seed(const table_catalogue &catalogue,
                     const std::vector<std::vector<settled_type>> &settled,
                     cetype_t encoding);
// The seed such a list gives back.
catalogue_seed seed_of(SEXP plan);

// A table's columns as a read names them ("index2" for the second
// "index").
SEXP listed_column_names(const name_list &columns, cetype_t encoding);

class guess_settler;
// Puts on a seed, as its attribute "kinds", what its guessed columns were
// settled from: a list of `all`, `any` and `by_r`, each a list with an
// integer vector per table, so that the seeds of files listed apart can be
// combined (combine_seeds()).
void attach_kinds(SEXP plan, const guess_settler &settler);
// The seeds of files listed one by one, combined as one listing of the
// files in their order would have made them: a list of `tables`,
// `columns` and `settled` as in a seed, `rows`, each file's rows by table
// of the combined seed, and `listed`, the columns as a read names them.
Rcpp::List combine_seeds(SEXP seeds);

// Throws rapidxml::parse_error, whose class R code selects on, with a
// message that outlives the call's stack: the exception keeps only a
// pointer to it, and the entry frame reads it after this call has unwound.
[[noreturn]] void throw_parse_error(const std::string &message);

} // namespace quarnex

#endif
