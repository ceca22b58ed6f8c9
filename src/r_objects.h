#ifndef QUARNEX_R_OBJECTS_H
#define QUARNEX_R_OBJECTS_H

#include <Rcpp.h>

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

#endif
