#ifndef QUARNEX_INTERRUPTS_H
#define QUARNEX_INTERRUPTS_H

#include <Rcpp.h>

#include <cstdint>

namespace quarnex {

// Long loops give the user's interrupt a chance every so much work. Asking R
// costs a top-level context, so it is done once per 2^20 units of work
// (tags, records, fields, rows) rather than on each one, and often enough
// that an interrupt is answered well within a second. The check throws
// Rcpp's interrupt exception, which unwinds the call like any other and
// which the entry frame hands back to R as R's own interrupt.
class interrupt_clock {
public:
  void tick(int64_t work = 1) {
    left_ -= work;
    if (left_ <= 0) {
      left_ = every;
      Rcpp::checkUserInterrupt();
    }
  }

private:
  static constexpr int64_t every = int64_t(1) << 20;
  int64_t left_ = every;
};

} // namespace quarnex

#endif
