#include "r_options.h"

#include "threads.h"

#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quarnex {

namespace {

// A whole number from a length-one integer or double vector, or false.
bool whole_number(SEXP value, double &out) {
  if (Rf_length(value) != 1 || Rf_isFactor(value))
    return false;
  if (TYPEOF(value) == INTSXP) {
    if (INTEGER(value)[0] == NA_INTEGER)
      return false;
    out = INTEGER(value)[0];
    return true;
  }
  if (TYPEOF(value) == REALSXP) {
    const double x = REAL(value)[0];
    if (!std::isfinite(x) || x != std::floor(x))
      return false;
    out = x;
    return true;
  }
  return false;
}

} // namespace

int thread_count(SEXP value, const char *what) {
  if (value == R_NilValue)
    return default_thread_count();
  double n = 0;
  if (!whole_number(value, n) || n < 1)
    throw std::invalid_argument(std::string(what) +
                                " must be a whole number of at least 1");
  return static_cast<int>(std::min<double>(n, most_threads));
}

int thread_setting() {
  return thread_count(Rf_GetOption1(Rf_install("quarnex.threads")),
                      "option quarnex.threads");
}

void check_thread_setting() {
  SEXP value = Rf_GetOption1(Rf_install("quarnex.threads"));
  if (value != R_NilValue)
    thread_count(value, "option quarnex.threads");
}

long long tuning_option(const char *name, long long fallback,
                        long long least) {
  return tuning_value(Rf_GetOption1(Rf_install(name)), name, fallback, least);
}

void read_options(const char *const *names, SEXP *symbols, std::size_t n,
                  SEXP *values) {
  // R's accessors are calls, not macros, here: each option's name is read
  // once, and compared with every name asked for. Symbols are never
  // collected, so each is interned on the first call alone.
  static SEXP options_symbol = nullptr;
  if (!options_symbol)
    options_symbol = Rf_install(".Options");
  for (std::size_t i = 0; i < n; ++i) {
    if (!symbols[i])
      symbols[i] = Rf_install(names[i]);
    values[i] = R_NilValue;
  }
  SEXP options = Rf_findVarInFrame(R_BaseEnv, options_symbol);
  if (TYPEOF(options) != LISTSXP)
    return;
  for (SEXP o = options; o != R_NilValue; o = CDR(o)) {
    const SEXP tag = TAG(o);
    for (std::size_t i = 0; i < n; ++i)
      if (tag == symbols[i])
        values[i] = CAR(o);
  }
}

long long tuning_value(SEXP value, const char *name, long long fallback,
                       long long least) {
  if (value == R_NilValue)
    return fallback;
  double n = 0;
  if (!whole_number(value, n) || n < static_cast<double>(least))
    throw std::invalid_argument(std::string("option ") + name +
                                " must be a whole number of at least " +
                                std::to_string(least));
  // Converting a double beyond the range of long long is undefined.
  if (n >= 9223372036854775807.0)
    return LLONG_MAX;
  return static_cast<long long>(n);
}

} // namespace quarnex
