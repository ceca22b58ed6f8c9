#ifndef QUARNEX_WORKER_THREADS_H
#define QUARNEX_WORKER_THREADS_H

// The threads of a call, apart from R: stages that run on worker threads
// include this header and no R header. The compiler holds them to it: the
// core's tests and fuzz target build those stages with no R or Rcpp header
// on the include path (tests/cpp/core.mk), so an R call slipped into one
// fails the build rather than a review. What a worker stage needs of R
// reaches it from the calling thread as plain values or as a hook such as
// interrupt_check.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
