#include "interrupts.h"
#include "quarnex.h"
#include "r_objects.h"
#include "r_unwind.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace {

// A column by name (first match, exact bytes) as integers. Rcpp's own
// lookup and conversion give the errors for a missing column or a type that
// cannot become integer; only R's coercion, which can fail inside R, runs
// where R's error cannot skip the handles already held.
Rcpp::IntegerVector integer_column(const Rcpp::DataFrame &x,
                                   const std::string &name) {
  SEXP column = x[name];
  switch (TYPEOF(column)) {
  case LGLSXP:
  case REALSXP:
  case CPLXSXP:
  case RAWSXP:
    column =
        r_unwind_protect([column] { return Rf_coerceVector(column, INTSXP); });
    break;
  default:
    break;
  }
  return Rcpp::IntegerVector(column);
}

// Every element is written by the expansion, so the vector is not cleared
// first.
Rcpp::IntegerVector new_integer_vector(R_xlen_t n) {
  // A negative n is R's own error ("negative length vectors are not
  // allowed"), raised by its allocator.
  return Rcpp::IntegerVector(
      r_unwind_protect([n] { return Rf_allocVector(INTSXP, n); }));
}

// The same object Rcpp::DataFrame::create would give, without the round
// trip through as.data.frame that costs a pass over the columns.
SEXP key_frame(SEXP key, SEXP phase, SEXP period, R_xlen_t rows) {
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(frame, 0, key);
  SET_VECTOR_ELT(frame, 1, phase);
  SET_VECTOR_ELT(frame, 2, period);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("key"));
  SET_STRING_ELT(names, 1, Rf_mkChar("phase_id"));
  SET_STRING_ELT(names, 2, Rf_mkChar("period_id"));
  Rf_setAttrib(frame, R_NamesSymbol, names);
  set_attribute(frame, R_ClassSymbol, Rf_mkString("data.frame"));
  set_compact_row_names(frame, static_cast<int>(rows));
  UNPROTECT(2);
  return frame;
}

std::string row_label(R_xlen_t i) { return "row " + std::to_string(i + 1); }

} // namespace

Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x) {
  const Rcpp::IntegerVector key = integer_column(x, "key_id");
  const Rcpp::IntegerVector phase = integer_column(x, "phase_id");
  const Rcpp::IntegerVector offset = integer_column(x, "period_offset");
  const Rcpp::IntegerVector length = integer_column(x, "length");

  // A data frame built by hand can have columns of different lengths; every
  // row below is read from all four.
  const R_xlen_t n_in = key.size();
  if (phase.size() != n_in || offset.size() != n_in || length.size() != n_in)
    throw std::invalid_argument(
        "columns key_id, phase_id, period_offset and length must have the "
        "same length, not " +
        std::to_string(n_in) + ", " + std::to_string(phase.size()) + ", " +
        std::to_string(offset.size()) + " and " +
        std::to_string(length.size()));

  // The total decides the allocation, so it is summed wide and every row is
  // checked against the bounds the expansion relies on before anything is
  // written.
  int64_t total = 0;
  interrupt_clock clock;
  for (R_xlen_t i = 0; i < n_in; ++i) {
    clock.tick();
    const int len = length[i];
    if (len == NA_INTEGER) {
      total = NA_INTEGER;
      break;
    }
    if (len < 0)
      throw std::invalid_argument(row_label(i) + ": length is negative (" +
                                  std::to_string(len) + ")");
    if (offset[i] != NA_INTEGER &&
        static_cast<int64_t>(offset[i]) + len > INT_MAX - 1)
      throw std::invalid_argument(
          row_label(i) + ": period_offset + length is " +
          std::to_string(static_cast<int64_t>(offset[i]) + len) +
          ", beyond the largest period 2147483646");
    total += len;
  }
  if (total > INT_MAX)
    throw std::length_error("the lengths add up to " + std::to_string(total) +
                            " rows, more than a data frame can hold "
                            "(2147483647)");

  Rcpp::IntegerVector out_key = new_integer_vector(total);
  Rcpp::IntegerVector out_phase = new_integer_vector(total);
  Rcpp::IntegerVector out_period = new_integer_vector(total);

  int *k = out_key.begin(), *ph = out_phase.begin(), *pe = out_period.begin();
  for (R_xlen_t i = 0; i < n_in; ++i) {
    const int len = length[i];
    clock.tick(len);
    k = std::fill_n(k, len, key[i]);
    ph = std::fill_n(ph, len, phase[i]);
    // An unknown offset leaves every period of its row unknown.
    const int from = offset[i];
    if (from == NA_INTEGER) {
      pe = std::fill_n(pe, len, NA_INTEGER);
      continue;
    }
    for (int p = 1; p <= len; ++p)
      *pe++ = from + p;
  }

  return Rcpp::DataFrame(r_unwind_protect([&] {
    return key_frame(out_key, out_phase, out_period,
                     static_cast<R_xlen_t>(total));
  }));
}
