#ifndef QUARNEX_R_FRAME_H
#define QUARNEX_R_FRAME_H

#include "xml_parser.h"

#include <Rcpp.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace quarnex {

// The frames of the package's own R functions end with QUARNEX_END in place
// of END_RCPP. The condition is the one Rcpp makes (message, call, cppstack
// and its four classes, the exception's type first), with the package's
// classes in front: "quarnex_error_<kind>", then "quarnex_error", so that
// tryCatch(quarnex_error = ...) takes every failure while handlers of
// "rapidxml::parse_error" or "C++Error" still do. The published one-argument
// frames keep END_RCPP and Rcpp's class vector as it is.

// The kind of failure an exception's type stands for.
inline const char *error_kind(const std::exception &e) {
  if (dynamic_cast<const rapidxml::parse_error *>(&e))
    return "quarnex_error_parse";
  if (dynamic_cast<const std::invalid_argument *>(&e) ||
      dynamic_cast<const Rcpp::not_compatible *>(&e) ||
      dynamic_cast<const Rcpp::index_out_of_bounds *>(&e))
    return "quarnex_error_argument";
  // A table, a dump or an expansion larger than R's vectors hold.
  if (dynamic_cast<const std::length_error *>(&e))
    return "quarnex_error_limit";
  if (dynamic_cast<const std::bad_alloc *>(&e))
    return "quarnex_error_memory";
  // The engine's only runtime errors are a file it cannot open or read.
  if (dynamic_cast<const std::runtime_error *>(&e))
    return "quarnex_error_file";
  return "quarnex_error_internal";
}

// `condition` with `kind` and "quarnex_error" before the classes it has.
// Runs where R may allocate: in the frame, once the call has unwound.
// Rcpp hands the condition over unprotected.
inline SEXP with_kind(SEXP condition, const char *kind) {
  PROTECT(condition);
  SEXP old = PROTECT(Rf_getAttrib(condition, R_ClassSymbol));
  const R_xlen_t n = Rf_xlength(old);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, n + 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar(kind));
  SET_STRING_ELT(classes, 1, Rf_mkChar("quarnex_error"));
  for (R_xlen_t i = 0; i < n; ++i)
    SET_STRING_ELT(classes, i + 2, STRING_ELT(old, i));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(3);
  return condition;
}

// An exception of no standard type: none is thrown, but R must still get a
// condition of the package, with the classes of R's own simple error after.
inline SEXP unknown_exception_condition() {
  SEXP message = PROTECT(Rf_mkString("c++ exception (unknown reason)"));
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(condition, 0, message);
  SET_VECTOR_ELT(condition, 1, get_last_call());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar("simpleError"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(4);
  return with_kind(condition, "quarnex_error_internal");
}

#define QUARNEX_BEGIN BEGIN_RCPP

// Rcpp's VOID_END_RCPP, clause for clause, but for the classes.
#define QUARNEX_END                                                            \
  }                                                                            \
  catch (Rcpp::internal::InterruptedException &) {                            \
    rcpp_output_type = 1;                                                      \
  }                                                                            \
  catch (Rcpp::LongjumpException & __ex__) {                                   \
    rcpp_output_type = 3;                                                      \
    rcpp_output_condition = __ex__.token;                                      \
  }                                                                            \
  catch (Rcpp::exception & __ex__) {                                           \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition = PROTECT(with_kind(                                 \
        rcpp_exception_to_r_condition(__ex__), error_kind(__ex__)));           \
    ++nprot;                                                                   \
  }                                                                            \
  catch (std::exception & __ex__) {                                            \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition = PROTECT(                                           \
        with_kind(exception_to_r_condition(__ex__), error_kind(__ex__)));      \
    ++nprot;                                                                   \
  }                                                                            \
  catch (...) {                                                                \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition = PROTECT(unknown_exception_condition());            \
    ++nprot;                                                                   \
  }                                                                            \
  if (rcpp_output_type == 1)                                                   \
    Rf_onintr();                                                               \
  if (rcpp_output_type == 2) {                                                 \
    SEXP expr = PROTECT(Rf_lang2(stop_sym, rcpp_output_condition));            \
    ++nprot;                                                                   \
    Rf_eval(expr, R_BaseEnv);                                                  \
  }                                                                            \
  if (rcpp_output_type == 3)                                                   \
    Rcpp::internal::resumeJump(rcpp_output_condition);                         \
  UNPROTECT(nprot);                                                            \
  return R_NilValue;

} // namespace quarnex

#endif
