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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quarnex {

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

// How often a calling thread that waits on worker threads asks its host
// whether the user has interrupted: often enough that an interrupt is
// answered at once, to a person, and seldom enough that asking costs
// nothing measurable.
constexpr std::chrono::milliseconds poll_period(50);

// Waits under `guard` until `ready()`, running `poll()` every poll_period
// meanwhile with the lock let go, so that whatever the poll does (ask the
// host for an interrupt, which throws) never holds up the threads that
// would make `ready()` true. The lock is held again once it returns; where
// `poll()` throws, it is not.
template <class Ready, class Poll>
void wait_polling(std::unique_lock<std::mutex> &guard,
                  std::condition_variable &changed, Ready ready, Poll poll) {
  while (!changed.wait_for(guard, poll_period, ready)) {
    guard.unlock();
    poll();
    guard.lock();
  }
}

// The one way a team of threads stops: the first error any of them meets
// is kept, and tells the rest to stop; the calling thread rethrows it once
// the team is quiet. Bodies read stopping() between pieces of their work.
class stop_state {
public:
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  void fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!error_)
        error_ = std::move(error);
    }
    stop();
  }
  void rethrow() {
    std::lock_guard<std::mutex> guard(lock_);
    if (error_)
      std::rethrow_exception(error_);
  }

private:
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::exception_ptr error_;
};

// Tasks 0..n-1 run by a team of up to `threads` threads, the calling one
// included. The workers start at once and take the tasks in order, while
// the calling thread may go on with work of its own that needs a task done
// (`ensure()`), and at the end takes what no worker has (`finish()`).
// `run(task, thread)` must not touch R; `thread` is 0 on the calling
// thread, 1 and on for the workers, so that a task may keep scratch space
// per thread. A result must not depend on which thread ran a task. The
// first exception from a task stops the others and is rethrown on the
// calling thread; while it waits, the calling thread runs `poll()` every
// poll_period and after each task of its own at most as often, which may
// throw to stop the team. However the calling thread leaves, the workers
// are told to stop and are joined first.
class task_runner {
public:
  task_runner(std::size_t n, int threads,
              std::function<void(std::size_t, int)> run)
      : n_(n), run_(std::move(run)),
        state_(new std::atomic<uint8_t>[n > 0 ? n : 1]),
        polled_(std::chrono::steady_clock::now()) {
    for (std::size_t i = 0; i < n; ++i)
      state_[i].store(waiting, std::memory_order_relaxed);
    if (threads > 1 && n > 0)
      workers_.start(static_cast<int>(std::min<std::size_t>(
                         static_cast<std::size_t>(threads - 1), n)),
                     [this](int i) { work(i + 1); });
    threads_ = workers_.started() + 1;
  }
  ~task_runner() {
    stop_.stop();
    workers_.join();
  }
  task_runner(const task_runner &) = delete;
  task_runner &operator=(const task_runner &) = delete;

  // Task `i` is done: here, if no thread has taken it yet, or by the
  // thread that has.
  void ensure(std::size_t i, const std::function<void()> &poll) {
    if (claim(i)) {
      run_claimed(i, 0);
      poll_if_due(poll);
    } else {
      wait_for([&] { return state_[i].load(std::memory_order_acquire) == done; },
               poll);
    }
    stop_.rethrow();
  }

  // Every task is done, and the workers are joined.
  void finish(const std::function<void()> &poll) {
    while (!stop_.stopping()) {
      const std::size_t i = next_++;
      if (i >= n_)
        break;
      if (claim(i)) {
        run_claimed(i, 0);
        poll_if_due(poll);
      }
    }
    if (!stop_.stopping())
      wait_for([this] { return all_done(); }, poll);
    stop_.stop();
    workers_.join();
    stop_.rethrow();
  }

  // The tasks read this between pieces of their work: once it is true,
  // what they would still do is not wanted.
  bool stopping() const { return stop_.stopping(); }
  // The team's size, the calling thread included, once joined too.
  int threads() const { return threads_; }
  // Every task has been run, by one thread or another.
  bool all_done() const {
    return finished_.load(std::memory_order_acquire) == n_;
  }

private:
  static constexpr uint8_t waiting = 0, taken = 1, done = 2;

  bool claim(std::size_t i) {
    uint8_t expected = waiting;
    return state_[i].compare_exchange_strong(expected, taken,
                                             std::memory_order_acquire);
  }

  void run_claimed(std::size_t i, int thread) {
    try {
      run_(i, thread);
    } catch (...) {
      stop_.fail(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      state_[i].store(done, std::memory_order_release);
      finished_.fetch_add(1, std::memory_order_acq_rel);
    }
    done_.notify_all();
  }

  void work(int thread) {
    while (!stop_.stopping()) {
      const std::size_t i = next_++;
      if (i >= n_)
        return;
      if (claim(i))
        run_claimed(i, thread);
    }
  }

  // Waits until `ready()` or the team stops, polling meanwhile.
  template <class F>
  void wait_for(F ready, const std::function<void()> &poll) {
    std::unique_lock<std::mutex> guard(lock_);
    wait_polling(
        guard, done_, [&] { return ready() || stop_.stopping(); },
        [&] {
          polled_ = std::chrono::steady_clock::now();
          poll();
        });
  }

  void poll_if_due(const std::function<void()> &poll) {
    const auto now = std::chrono::steady_clock::now();
    if (now - polled_ < poll_period)
      return;
    polled_ = now;
    poll();
  }

  std::size_t n_;
  std::function<void(std::size_t, int)> run_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  stop_state stop_;
  std::mutex lock_;
  std::condition_variable done_;
  std::chrono::steady_clock::time_point polled_; // the calling thread's
  int threads_ = 1;
  worker_threads workers_; // last: joined first
};

// Runs f(i) for every i in [0, n) on up to `threads` threads, the calling
// one among them, as a task_runner's tasks; `between()` runs on the calling
// thread as the runner's poll does, to ask for an interrupt, and may throw
// to stop everything. `f` must not touch R. An exception from `f` on any
// thread stops the rest and is rethrown here, once every thread has been
// joined.
template <class F, class G>
void parallel_for(int threads, std::size_t n, F &&f, G &&between) {
  // The calling thread takes tasks too: one thread a task at most.
  const int most = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(std::max(threads, 1)), std::max<std::size_t>(n, 1)));
  task_runner team(n, most, [&f](std::size_t i, int) { f(i); });
  team.finish([&between] { between(); });
}

} // namespace quarnex

#endif
