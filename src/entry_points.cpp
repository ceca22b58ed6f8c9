#include "quarnex.h"

// The frames Rcpp's code generator would write, kept by hand so that R finds
// them by their plain symbol names: the package registers no routines.

extern "C" SEXP quarnex_process_xml(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = process_xml(Rcpp::as<Rcpp::CharacterVector>(x));
  return result;
  END_RCPP
}

extern "C" SEXP quarnex_expand_tkey(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = expand_tkey(Rcpp::as<Rcpp::DataFrame>(x));
  return result;
  END_RCPP
}
