#ifndef QUARNEX_R_OPTIONS_H
#define QUARNEX_R_OPTIONS_H

// The thread count and the tuning knobs as R's options and arguments set
// them: read on the calling thread, as a call starts, and handed to the
// engine as plain values.

#include <Rinternals.h>

#include <cstddef>

namespace quarnex {

// How many threads a call may use, the calling thread included: the option
// quarnex.threads when it is set, else default_thread_count().
int thread_setting();

// Checks the option quarnex.threads as thread_setting() does, without
// counting the cores, for a call too small to share out.
void check_thread_setting();

// The count an R value asks for: R's NULL means the default. `what`
// names the value in the error for one that is not a whole number of at
// least 1. Counts beyond most_threads are taken as most_threads.
int thread_count(SEXP value, const char *what);

// A whole number of at least `least` from option `name`, or `fallback` when
// it is unset. The tests use such options to make the engines take their
// threaded paths on small inputs.
long long tuning_option(const char *name, long long fallback, long long least);
// The same, from the option's value (R's NULL when unset).
long long tuning_value(SEXP value, const char *name, long long fallback,
                       long long least);

// The values of R's options named `names` (R's NULL for one unset), in one
// pass over the options: each lookup by name walks them all, which a call
// that reads several pays for as often. `symbols` holds the names' symbols,
// each interned where it is still null: the caller keeps them, in a static
// array, from call to call.
void read_options(const char *const *names, SEXP *symbols, std::size_t n,
                  SEXP *values);

} // namespace quarnex

#endif
