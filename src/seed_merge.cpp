/*
 * Merges the per-file seeds of a read into one list of tables, columns, settled types and row
 * counts. attach_kinds stores a settler's findings on a plan as the "kinds" attribute, and
 * combine_seeds looks for that attribute on its inputs. combine_seeds first folds the files one by
 * one into plain C++ tables, matching tables and columns by name, and only then builds the R
 * result. Types are settled in that second step, once the kinds from the last file are in. Input
 * of an unexpected shape ends in std::invalid_argument.
 */
#include "catalogue.h"
#include "column_types.h"
#include "r_tables.h"
#include "r_unwind.h"
#include "type_settling.h"
#include "value_kinds.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnex {

namespace {

[[noreturn]] void out_of_shape() {
  throw std::invalid_argument("internal error: the seeds are not in shape");
}

SEXP element(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP)
    out_of_shape();
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i)
    if (std::string(CHAR(STRING_ELT(names, i))) == name)
      return VECTOR_ELT(list, i);
  // A list without names gets here too, as the length of R's NULL is 0 and the loop does not run.
  out_of_shape();
}

// The integer vector of table `t` in a list of them, or none.
const int *codes_of(SEXP list, R_xlen_t t, R_xlen_t &n) {
  n = 0;
  // A short or absent list is no error: n stays 0 and the null pointer tells the caller that this
  // table has no codes.
  if (list == R_NilValue || t >= Rf_xlength(list))
    return nullptr;
  SEXP codes = VECTOR_ELT(list, t);
  if (codes == R_NilValue)
    return nullptr;
  if (TYPEOF(codes) != INTSXP)
    out_of_shape();
  n = XLENGTH(codes);
  return INTEGER(codes);
}

settled_type settled_code(int code) {
  // The range is checked before the cast, so a stray integer from R never becomes an enum value
  // beyond r_text.
  if (code < 0 || code > static_cast<int>(settled_type::r_text))
    out_of_shape();
  return static_cast<settled_type>(code);
}

struct combined_table {
  name_list columns;
  // By position: the kinds of the values of the column that first holds
  // each name, as the engine keeps them (guess_settler), and whether the
  // column is guessed.
  std::vector<uint16_t> all, any;
  std::vector<settled_type> by_r;
  std::vector<uint8_t> guessed;
  // Set once a file brings codes for this table, even if every code is none. While false, the
  // result holds NULL for the table.
  bool settled = false;

  // Grows the five vectors together, so one column index is valid in each of them.
  void add_column(std::string_view name) {
    append(columns, name);
    // The starting values suit how files are folded in: `all` can only lose bits by AND, `any`
    // only gain them by OR, and by_r only rise by max.
    all.push_back(kind::reads);
    any.push_back(0);
    by_r.push_back(settled_type::none);
    guessed.push_back(0);
  }
};

} // namespace

void attach_kinds(SEXP plan, const guess_settler &settler) {
  r_unwind_protect([&] {
    const auto per_table = [](const auto &by_table) {
      const R_xlen_t n = static_cast<R_xlen_t>(by_table.size());
      SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
      for (R_xlen_t t = 0; t < n; ++t) {
        const auto &of = by_table[static_cast<std::size_t>(t)];
        SEXP codes = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(of.size()));
        // Hung on the protected list at once, so the vector needs no PROTECT of its own.
        SET_VECTOR_ELT(out, t, codes);
        for (std::size_t j = 0; j < of.size(); ++j)
          INTEGER(codes)[j] = static_cast<int>(of[j]);
      }
      UNPROTECT(1);
      return out;
    };
    SEXP kinds = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(kinds, 0, per_table(settler.all_kinds()));
    SET_VECTOR_ELT(kinds, 1, per_table(settler.any_kinds()));
    SET_VECTOR_ELT(kinds, 2, per_table(settler.by_r()));
    SEXP names = Rf_allocVector(STRSXP, 3);
    // The names are attached while still blank: Rf_mkChar below allocates, and the vector must be
    // reachable from `kinds` by then.
    Rf_setAttrib(kinds, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("all"));
    SET_STRING_ELT(names, 1, Rf_mkChar("any"));
    SET_STRING_ELT(names, 2, Rf_mkChar("by_r"));
    Rf_setAttrib(plan, Rf_install("kinds"), kinds);
    UNPROTECT(1);
    return R_NilValue;
  });
}

// Tables and columns stand in the result in the order they are first met, so the order of the
// seeds matters.
Rcpp::List combine_seeds(SEXP seeds) {
  if (TYPEOF(seeds) != VECSXP)
    out_of_shape();
  const R_xlen_t files = XLENGTH(seeds);
  // The names' bytes, which the name lists do not own.
  std::deque<std::string> kept;
  name_list tables;
  std::deque<combined_table> combined;
  table_finder find_table;
  // Each file's tables' places in the combined seed, and their rows.
  std::vector<std::vector<int32_t>> places(static_cast<std::size_t>(files));
  std::vector<std::vector<int32_t>> rows_of(static_cast<std::size_t>(files));

  for (R_xlen_t f = 0; f < files; ++f) {
    SEXP seed = VECTOR_ELT(seeds, f);
    SEXP names = element(seed, "tables"), columns = element(seed, "columns"),
         rows = element(seed, "rows"), settled = element(seed, "settled");
    const R_xlen_t n = Rf_xlength(names);
    // From here on t can index names, columns and rows alike. The length of `settled` is not
    // checked, because codes_of copes with a short or absent list.
    if (TYPEOF(names) != STRSXP || TYPEOF(columns) != VECSXP ||
        TYPEOF(rows) != INTSXP || XLENGTH(columns) != n || XLENGTH(rows) != n)
      out_of_shape();
    // A seed without this attribute still adds its tables, columns and rows, but leaves the kinds
    // gathered so far untouched.
    SEXP kinds = Rf_getAttrib(seed, Rf_install("kinds"));
    SEXP all = kinds == R_NilValue ? R_NilValue : element(kinds, "all");
    SEXP any = kinds == R_NilValue ? R_NilValue : element(kinds, "any");
    SEXP by_r = kinds == R_NilValue ? R_NilValue : element(kinds, "by_r");
    std::vector<int32_t> &place = places[static_cast<std::size_t>(f)];
    rows_of[static_cast<std::size_t>(f)] = std::vector<int32_t>(
        INTEGER(rows), INTEGER(rows) + static_cast<std::size_t>(n));

    for (R_xlen_t t = 0; t < n; ++t) {
      SEXP these = VECTOR_ELT(columns, t);
      if (TYPEOF(these) != STRSXP)
        out_of_shape();
      const char *name = CHAR(STRING_ELT(names, t));
      int32_t at = find_table(tables, name);
      const bool fresh = at < 0;
      if (fresh) {
        // Adding at the end of a deque moves none of its strings, so the names that refer to their
        // bytes stay valid. In a vector, a short string's bytes would move with it.
        kept.emplace_back(name, static_cast<std::size_t>(
                                    LENGTH(STRING_ELT(names, t))));
        at = append(tables, kept.back());
        find_table.previous = at;
        // Grows in step with `tables`, so `at` finds the same table in both.
        combined.emplace_back();
      }
      find_table.previous_name = tables.names[static_cast<std::size_t>(at)];
      place.push_back(at);
      combined_table &table = combined[static_cast<std::size_t>(at)];

      // The file's columns go in as a batch's go into the catalogue: all
      // of them, repeats included, into a new table; into one that exists,
      // each name to the next column of that name, or after the others.
      const R_xlen_t m = XLENGTH(these);
      std::vector<int32_t> column_at(static_cast<std::size_t>(m));
      int32_t hint = 0;
      for (R_xlen_t j = 0; j < m; ++j) {
        SEXP s = STRING_ELT(these, j);
        const std::string_view column(CHAR(s),
                                      static_cast<std::size_t>(LENGTH(s)));
        // In a new table the search is skipped, so columns a, a become positions 0 and 1 and are
        // not folded into one.
        int32_t c = fresh ? -1 : find_position(table.columns, column, hint);
        if (c < 0) {
          // A repeated name shares the bytes of its first column, so `kept` gains a string only
          // for a name new to this table.
          const int32_t first = find_position(table.columns, column, 0);
          if (first >= 0) {
            table.add_column(table.columns.names[static_cast<std::size_t>(
                first)]);
          } else {
            kept.emplace_back(column);
            table.add_column(kept.back());
          }
          c = static_cast<int32_t>(table.columns.names.size()) - 1;
        }
        column_at[static_cast<std::size_t>(j)] = c;
        hint = c + 1;
      }

      R_xlen_t n_settled = 0, n_all = 0, n_any = 0, n_by_r = 0;
      const int *codes = codes_of(settled, t, n_settled);
      if (codes && n_settled != m)
        out_of_shape();
      const int *all_t = codes_of(all, t, n_all);
      const int *any_t = codes_of(any, t, n_any);
      const int *by_r_t = codes_of(by_r, t, n_by_r);
      // The three kinds vectors must agree in length but may be shorter than the columns. More
      // entries than columns would run past column_at.
      if (n_any != n_all || n_by_r != n_all || n_all > m)
        out_of_shape();
      if (codes)
        table.settled = true;
      for (R_xlen_t j = 0; j < m; ++j) {
        const int32_t c = column_at[static_cast<std::size_t>(j)];
        // Only the fact that the type was guessed is kept, not the file's own answer; the type is
        // settled anew from the combined kinds.
        if (codes && settled_code(codes[j]) != settled_type::none)
          table.guessed[static_cast<std::size_t>(c)] = 1;
        if (j >= n_all)
          continue;
        // A name's values go to the first column of that name.
        const std::size_t first = static_cast<std::size_t>(
            table.columns.first_of[static_cast<std::size_t>(c)]);
        // For example, where files give `all` as 6 and 3, at most bit 2 survives, while `any`
        // values of 1 and 4 make 5.
        table.all[first] &= static_cast<uint16_t>(all_t[j]);
        table.any[first] |= static_cast<uint16_t>(any_t[j]);
        table.by_r[first] = std::max(table.by_r[first], settled_code(by_r_t[j]));
      }
    }
  }

  const R_xlen_t n = static_cast<R_xlen_t>(tables.names.size());
  // The body declares no object with a destructor, since an R error may leave it by a jump; the
  // containers it reads live outside.
  return Rcpp::List(r_unwind_protect([&] {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP columns = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP settled = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP listed = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t t = 0; t < n; ++t) {
      const combined_table &table = combined[static_cast<std::size_t>(t)];
      SET_STRING_ELT(names, t,
                     make_string(tables.names[static_cast<std::size_t>(t)],
                                 CE_UTF8));
      const R_xlen_t m = static_cast<R_xlen_t>(table.columns.names.size());
      SEXP these = Rf_allocVector(STRSXP, m);
      SET_VECTOR_ELT(columns, t, these);
      for (R_xlen_t j = 0; j < m; ++j)
        SET_STRING_ELT(these, j,
                       make_string(table.columns.names[static_cast<std::size_t>(
                                       j)],
                                   CE_UTF8));
      SET_VECTOR_ELT(listed, t, listed_column_names(table.columns, CE_UTF8));
      // A fresh R list is filled with NULL, so skipping the table leaves NULL as its entry.
      if (!table.settled)
        continue;
      SEXP codes = Rf_allocVector(INTSXP, m);
      SET_VECTOR_ELT(settled, t, codes);
      for (R_xlen_t j = 0; j < m; ++j) {
        const std::size_t c = static_cast<std::size_t>(j);
        INTEGER(codes)[j] = static_cast<int>(
            table.guessed[c]
                ? settle_guess(table.all[c], table.any[c], table.by_r[c])
                : settled_type::none);
      }
    }
    SEXP rows = PROTECT(Rf_allocVector(VECSXP, files));
    for (R_xlen_t f = 0; f < files; ++f) {
      SEXP these = Rf_allocVector(INTSXP, n);
      SET_VECTOR_ELT(rows, f, these);
      // R does not clear a new integer vector, and a table that this file lacks must count 0 rows.
      std::fill(INTEGER(these), INTEGER(these) + n, 0);
      const std::vector<int32_t> &place = places[static_cast<std::size_t>(f)];
      // With combined tables a, b, c and a file holding b and c with 5 and 7 rows, `place` is 1, 2
      // and the vector becomes 0, 5, 7.
      for (std::size_t t = 0; t < place.size(); ++t)
        INTEGER(these)[place[t]] = rows_of[static_cast<std::size_t>(f)][t];
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(out, 0, names);
    SET_VECTOR_ELT(out, 1, columns);
    SET_VECTOR_ELT(out, 2, settled);
    SET_VECTOR_ELT(out, 3, rows);
    SET_VECTOR_ELT(out, 4, listed);
    SEXP labels = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(out, R_NamesSymbol, labels);
    // The order must match the positions filled above, as the labels are paired with them by index
    // alone.
    const char *const label[] = {"tables", "columns", "settled", "rows",
                                 "listed"};
    for (int i = 0; i < 5; ++i)
      SET_STRING_ELT(labels, i, Rf_mkChar(label[i]));
    // Covers names, columns, settled, listed, rows and out. The other vectors hang on one of
    // these.
    UNPROTECT(6);
    return out;
  }));
}

} // namespace quarnex
