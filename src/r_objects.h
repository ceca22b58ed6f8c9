#ifndef QUARNEX_R_OBJECTS_H
#define QUARNEX_R_OBJECTS_H

#include <Rcpp.h>

#include <initializer_list>
#include <utility>

namespace quarnex {

// Pieces of the data frames both operations build by hand, without R's
// constructors. Each allocates, so callers run them where an R error is
// handled (see r_unwind.h).

// `value` may be a fresh, unprotected object.
inline void set_attribute(SEXP x, SEXP which, SEXP value) {
  PROTECT(value);
  Rf_setAttrib(x, which, value);
  UNPROTECT(1);
}

// The compact form R itself uses for automatic row names, c(NA, -rows).
inline void set_compact_row_names(SEXP frame, int rows) {
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -rows;
  Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
  UNPROTECT(1);
}

// A data frame of the named columns, which the caller keeps protected until
// this returns: the object data.frame() would give, without its checks and
// copies.
inline SEXP small_frame(
    std::initializer_list<std::pair<const char *, SEXP>> columns, int rows) {
  const R_xlen_t n = static_cast<R_xlen_t>(columns.size());
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  R_xlen_t i = 0;
  for (const auto &column : columns) {
    SET_VECTOR_ELT(frame, i, column.second);
    SET_STRING_ELT(names, i, Rf_mkChar(column.first));
    ++i;
  }
  Rf_setAttrib(frame, R_NamesSymbol, names);
  set_attribute(frame, R_ClassSymbol, Rf_mkString("data.frame"));
  set_compact_row_names(frame, rows);
  UNPROTECT(2);
  return frame;
}

} // namespace quarnex

#endif
