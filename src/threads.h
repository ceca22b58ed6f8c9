#ifndef QUARNEX_THREADS_H
#define QUARNEX_THREADS_H

#include <Rcpp.h>

#include "worker_threads.h"

// How many threads a call may use, the calling thread included: the option
// quarnex.threads when it is set, else the cores the process may run on, at
// most 2 under R CMD check (_R_CHECK_LIMIT_CORES_) and never above
// OMP_THREAD_LIMIT.
// Reads R's options, so it runs on the calling thread, at call time.
int thread_setting();

// Checks the option quarnex.threads as thread_setting() does, without
// counting the cores, for a call too small to share out.
void check_thread_setting();

// The default above: the cores, within the limits of the environment.
int default_thread_count();

// The count an R value asks for: R's NULL means the default above. `what`
// names the value in the error for one that is not a whole number of at
// least 1. Counts beyond 256 are taken as 256.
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
// that reads several pays for as often.
void read_options(const char *const *names, std::size_t n, SEXP *values);

#endif
