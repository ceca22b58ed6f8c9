#ifndef QUARNEX_THREADS_H
#define QUARNEX_THREADS_H

#include <Rcpp.h>

#include <algorithm>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// How many threads a call may use, the calling thread included: the option
// quarnex.threads when it is set, else half the cores, at most 2 under
// R CMD check (_R_CHECK_LIMIT_CORES_) and never above OMP_THREAD_LIMIT.
// Reads R's options, so it runs on the calling thread, at call time.
int thread_setting();

// Checks the option quarnex.threads as thread_setting() does, without
// counting the cores, for a call too small to share out.
void check_thread_setting();

// The default above: half the cores, within the limits of the environment.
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

// Threads that live inside one call. Each runs `body(i)`, which must not
// throw and must not touch R. A thread the system refuses is simply not
// there: the call goes on with those that started. Destruction joins them,
// so no thread outlives the object, whatever way the call leaves.
class worker_threads {
public:
  worker_threads() = default;
  worker_threads(const worker_threads &) = delete;
  worker_threads &operator=(const worker_threads &) = delete;
  ~worker_threads() { join(); }

  template <class F> int start(int wanted, F body) {
    for (int i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back(body, i);
      } catch (...) {
        break;
      }
    }
    return started();
  }

  int started() const { return static_cast<int>(threads_.size()); }

  void join() {
    for (std::thread &t : threads_)
      if (t.joinable())
        t.join();
    threads_.clear();
  }

private:
  std::vector<std::thread> threads_;
};

// Runs f(i) for every i in [0, n) on up to `threads` threads, the calling
// one among them; `between()` runs on the calling thread after each of its
// items, to ask R for an interrupt, and may throw to stop everything. `f`
// must not touch R. An exception from `f` on any thread stops the rest and
// is rethrown here, once every thread has been joined.
template <class F, class G>
void parallel_for(int threads, std::size_t n, F &&f, G &&between) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::exception_ptr error;
  auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next++;
      if (i >= n)
        return;
      try {
        f(i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        if (!error)
          error = std::current_exception();
        stop = true;
      }
    }
  };
  worker_threads team;
  struct stopper {
    std::atomic<bool> &stop;
    worker_threads &team;
    ~stopper() {
      stop = true;
      team.join();
    }
  } guard{stop, team};
  if (threads > 1 && n > 1)
    team.start(static_cast<int>(
                   std::min<std::size_t>(static_cast<std::size_t>(threads), n)) -
                   1,
               [&work](int) { work(); });
  while (!stop.load(std::memory_order_relaxed)) {
    const std::size_t i = next++;
    if (i >= n)
      break;
    f(i);
    between();
  }
  team.join();
  if (error)
    std::rethrow_exception(error);
}

#endif
