#include "check.h"

#include "text_feed.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnex;

namespace {

struct interrupted {};

// A FIFO in a directory of its own, gone with the object.
struct fifo {
  std::string dir, path;
  fifo() {
    char name[] = "/tmp/quarnex-fifo-XXXXXX";
    if (mkdtemp(name))
      dir = name;
    path = dir + "/text";
    if (dir.empty() || mkfifo(path.c_str(), 0600) != 0)
      path.clear();
  }
  ~fifo() {
    if (!path.empty())
      unlink(path.c_str());
    if (!dir.empty())
      rmdir(dir.c_str());
  }
};

// The writer's side of the FIFO: each piece is written once `may(i)`
// lets it, so that the reader is known to be waiting in between. A reader
// that never polls would wait for the writer's end, so the writer goes on
// after a while even so: the fault then fails a check rather than hang
// the run.
template <class May>
std::thread slow_writer(const std::string &path,
                        const std::vector<std::string> &pieces, May may) {
  return std::thread([path, pieces, may] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
      return;
    const auto given_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      while (!may(i) && std::chrono::steady_clock::now() < given_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (write(fd, pieces[i].data(), pieces[i].size()) < 0)
        break;
    }
    close(fd);
  });
}

} // namespace

// A pipe's bytes arrive as its writer gives them: the reader waits for
// each piece, running its poll meanwhile, and the windows hold every
// byte in order.
TEST_CASE(file_reader_polls_while_a_pipe_is_slow) {
  std::signal(SIGPIPE, SIG_IGN);
  fifo f;
  CHECK(!f.path.empty());
  if (f.path.empty())
    return;
  const std::vector<std::string> pieces = {"<r><t>", "<a>1</a>", "</t></r>"};
  std::atomic<int> polls{0};
  std::thread writer = slow_writer(f.path, pieces, [&polls](std::size_t i) {
    return polls.load() >= static_cast<int>(i);
  });
  std::string text;
  {
    file_reader reader(f.path, 0, 64 * 1024);
    CHECK(reader.size() == UINT64_MAX);
    reader.read_ahead();
    for (;;) {
      auto window = reader.next([&polls] { ++polls; });
      if (window->size == 0)
        break;
      text.append(window->bytes.get(), window->size);
    }
    writer.join();
  }
  CHECK_EQ(text, std::string("<r><t><a>1</a></t></r>"));
  CHECK(polls.load() >= 2);
}

// A poll that throws (the host's interrupt) ends the wait on a pipe whose
// writer has gone quiet, and the reader closes without waiting for it.
TEST_CASE(file_reader_gives_up_a_stalled_pipe_on_the_poll) {
  std::signal(SIGPIPE, SIG_IGN);
  fifo f;
  CHECK(!f.path.empty());
  if (f.path.empty())
    return;
  std::atomic<bool> interrupted_once{false};
  std::thread writer = slow_writer(
      f.path, {"<r><t>", "</t></r>"}, [&interrupted_once](std::size_t i) {
        return i == 0 || interrupted_once.load();
      });
  bool caught = false;
  {
    file_reader reader(f.path, 0, 64 * 1024);
    try {
      reader.next([] { throw interrupted{}; });
    } catch (const interrupted &) {
      caught = true;
    }
    interrupted_once.store(true);
    writer.join();
  }
  CHECK(caught);
}
#endif
