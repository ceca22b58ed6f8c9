#include "check.h"

#include "worker_threads.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quarnex;

namespace {

struct task_failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct interrupted {};

} // namespace

// Every index is run once, whatever the thread count, including more
// threads than tasks and none at all.
TEST_CASE(parallel_for_runs_each_index_once) {
  const std::size_t sizes[] = {0, 1, 2, 7, 1000};
  const int counts[] = {1, 2, 3, 8, 64};
  for (std::size_t n : sizes) {
    for (int threads : counts) {
      std::vector<std::atomic<int>> runs(n);
      for (auto &r : runs)
        r.store(0);
      parallel_for(
          threads, n, [&](std::size_t i) { runs[i].fetch_add(1); }, [] {});
      std::size_t once = 0;
      for (auto &r : runs)
        once += r.load() == 1;
      CHECK_EQ_IN(once, n, "n " << n << ", threads " << threads);
    }
  }
}

// The first failure is the one rethrown, on the calling thread, and no
// task starts once it is met: the other tasks wait for the team to stop
// and then fail too, so that each thread ends the one it held at most.
TEST_CASE(task_runner_keeps_the_first_error_and_stops) {
  for (int threads : {1, 2, 4}) {
    std::atomic<std::size_t> ran{0};
    std::string caught;
    try {
      task_runner team(10000, threads, [&](std::size_t i, int) {
        if (i == 0)
          throw task_failed("task 0");
        while (!team.stopping())
          std::this_thread::yield();
        ++ran;
        throw task_failed("a later task");
      });
      team.finish([] {});
    } catch (const task_failed &e) {
      caught = e.what();
    }
    CHECK_EQ_IN(caught, std::string("task 0"), "threads " << threads);
    CHECK(ran.load() < static_cast<std::size_t>(threads));
  }
}

// A poll that throws (the host's interrupt) stops the team: the workers,
// each holding a task until then, see stopping() and leave it, and the
// poll's exception is the one that reaches the caller, once they are
// joined.
TEST_CASE(task_runner_stops_on_the_poll) {
  constexpr int workers = 3;
  std::atomic<int> entered{0}, left{0};
  bool caught = false;
  try {
    task_runner team(workers, workers + 1, [&](std::size_t, int) {
      ++entered;
      while (!team.stopping())
        std::this_thread::yield();
      ++left;
    });
    if (team.threads() == workers + 1) {
      while (entered.load() < workers)
        std::this_thread::yield();
      team.finish([] { throw interrupted{}; });
    }
  } catch (const interrupted &) {
    caught = true;
  }
  CHECK(caught);
  CHECK_EQ(left.load(), workers);
}

// A task that the calling thread needs is run there if no worker has it
// yet; every thread index passed is within the team.
TEST_CASE(task_runner_ensures_a_task_out_of_order) {
  for (int threads : {1, 3}) {
    std::vector<int> thread_of(50, -1);
    task_runner team(thread_of.size(), threads,
                     [&](std::size_t i, int thread) { thread_of[i] = thread; });
    team.ensure(49, [] {});
    CHECK(thread_of[49] >= 0);
    team.finish([] {});
    CHECK(team.all_done());
    for (std::size_t i = 0; i < thread_of.size(); ++i)
      CHECK_EQ_IN(thread_of[i] >= 0 && thread_of[i] < team.threads(), true,
                  "task " << i << ", threads " << threads);
  }
}
