#ifndef QUARNEX_THREADS_H
#define QUARNEX_THREADS_H

#include "worker_threads.h"

namespace quarnex {

// More would only cost memory and start-up time: no stage of either
// operation has that much work to share out at once.
constexpr int most_threads = 256;

// The threads a call may use by default, the calling thread included: the
// cores the process may run on, at most 2 under R CMD check
// (_R_CHECK_LIMIT_CORES_) and never above OMP_THREAD_LIMIT. What the user
// sets in R (quarnex.threads, `threads`) is read beside the entry frames
// (r_options.h).
int default_thread_count();

} // namespace quarnex

#endif
