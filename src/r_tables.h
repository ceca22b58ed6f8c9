#ifndef QUARNEX_R_TABLES_H
#define QUARNEX_R_TABLES_H

#include "catalogue.h"
#include "string_pool.h"

#include <Rcpp.h>

#include <string>
#include <unordered_set>
#include <vector>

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
// system to be worth its cost.
Rcpp::List make_tables(const table_catalogue &catalogue,
                       const distinct_values &distinct,
                       cetype_t encoding, bool missing_na,
                       const std::unordered_set<std::string> *chosen,
                       bool give_back);

// A data frame of the tables: `table`, `rows` and `columns` (a list of the
// column names a read gives, "index2" included).
Rcpp::List make_listing(const table_catalogue &catalogue, cetype_t encoding);

// Throws rapidxml::parse_error, whose class R code selects on, with a
// message that outlives the call's stack: the exception keeps only a
// pointer to it, and the entry frame reads it after this call has unwound.
[[noreturn]] void throw_parse_error(const std::string &message);

#endif
