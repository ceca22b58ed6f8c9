#include "quarnex.h"
#include "r_unwind.h"
#include "threads.h"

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

extern "C" SEXP quarnex_read_xml(SEXP read, SEXP on_error, SEXP options) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = read_xml_dump(read, on_error, options);
  return result;
  END_RCPP
}

extern "C" SEXP quarnex_thread_count() {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = Rcpp::wrap(thread_setting());
  return result;
  END_RCPP
}

namespace {

// Rcpp converts an argument that is not a data frame by evaluating
// as.data.frame(<argument>) with the argument spliced into the call, so a
// symbol or a call given as the argument would be run as code in the global
// environment. Quoted, it is converted as the value it is (and refused, as
// R refuses any other object that is not a table).
Rcpp::RObject as_value(SEXP x) {
  switch (TYPEOF(x)) {
  case SYMSXP:
  case LANGSXP:
  case PROMSXP:
  case DOTSXP:
  case BCODESXP:
    return r_unwind_protect([x] { return Rf_lang2(Rf_install("quote"), x); });
  default:
    return x;
  }
}

} // namespace

extern "C" SEXP quarnex_expand_tkey(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::RObject value = as_value(x);
  result = expand_tkey(Rcpp::as<Rcpp::DataFrame>(value));
  return result;
  END_RCPP
}
