#ifndef QUARNEX_TEXT_FEED_H
#define QUARNEX_TEXT_FEED_H

#include "batch_parse.h"
#include "worker_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quarnex {

// The document arrives as a sequence of chunks: the elements of a character
// vector, or windows read from a connection. None of them is joined to the
// others; the scan reads them where they are, and the batches copy what they
// span. Only a token that straddles two chunks is copied whole into a chunk
// of its own (a bridge), since the scan reads a token in one piece.

struct chunk {
  const char *data = nullptr;
  std::size_t size = 0;
  uint64_t offset = 0; // of data[0] in the document
  // What keeps the bytes: a copy, or the R vector they belong to. Chunks
  // are made and dropped on the calling thread only, or, of a source that
  // reads apart from R, on the one thread that reads in its place.
  std::shared_ptr<void> owner;
};

using span_list = std::vector<std::pair<const char *, std::size_t>>;

// A fault in the text found off R's thread: what it is ("encoding", "zero
// byte") and the byte offset, for the source to report on R's thread.
struct source_failure {
  const char *what;
  uint64_t offset;
};

class text_source {
public:
  virtual ~text_source() = default;
  // The document's next bytes in `c` (data, size and owner), or false at its
  // end. Runs on the calling thread, and may call R, unless apart_from_r().
  virtual bool next(chunk &c) = 0;
  // next() calls no R, and may run on another thread than R's, one at a
  // time; a fault it finds there it throws as a source_failure, which
  // report() then raises on R's thread.
  virtual bool apart_from_r() const { return false; }
  [[noreturn]] virtual void report(const source_failure &failure);
  // While next() waits on a read that has not returned (a slow disk, a
  // pipe whose writer is slow), it runs `poll` every poll_period, on the
  // thread that called it: the reader's way to answer an interrupt, which
  // throws. Null: it waits. A source that never waits ignores it.
  virtual void poll_while_waiting(std::function<void()> poll) { (void)poll; }
};

// A window of a file's bytes. fread() fills it, so it is not cleared when
// made; once no chunk reads it any more it goes back to the reader's spare
// windows, for a window further on.
struct file_window {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // Of a reader that checks UTF-8: the offset in the file of the first
  // byte that is no UTF-8, here or in a character begun before, and the
  // first zero byte in the window, where it comes before any such byte.
  uint64_t bad_utf8 = UINT64_MAX;
  std::size_t zero = SIZE_MAX;
};

// A check of UTF-8 that goes on from window to window.
class utf8_check {
public:
  // The offset of the first byte that is no UTF-8 in [s, s + n), read at
  // `at`, or UINT64_MAX; `last` ends the text there. `zero`: the index of
  // the first zero byte, where it comes before any such byte, else
  // SIZE_MAX.
  uint64_t check(const unsigned char *s, std::size_t n, uint64_t at,
                 bool last, std::size_t &zero);

private:
  // How many bytes the character begun last still needs, the range the
  // next one must be in, and where the character began.
  int need_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
  uint64_t start_ = 0;
};

// The spare windows of one reader, shared with the windows it handed out,
// which may outlive it.
class window_stock {
public:
  window_stock() { spare_.reserve(most_spare); }
  // A window of at least `size` bytes, a spare one if one is large enough.
  std::unique_ptr<file_window> take(std::size_t size);
  // Never allocates, so that a window's deleter cannot throw.
  void give(std::unique_ptr<file_window> window) noexcept;
  // The file is read to its end: the spare windows go, and so does every
  // window given back from now on, before the call makes its R values.
  void close() noexcept;

private:
  static constexpr std::size_t most_spare = 4;
  std::mutex lock_;
  std::vector<std::unique_ptr<file_window>> spare_;
  bool closed_ = false;
};

// A plain file read ahead on a thread of its own, a few windows ahead of
// the scan, so that reading the file and scanning its text overlap. The
// thread only fills plain memory; errors reach the calling thread through
// next().
class file_reader {
public:
  // The file is read from `start` on in windows of at most `window`
  // bytes, and never larger than what it has left.
  // With `stock`, the windows come from it and go back to it, and it stays
  // open at the file's end, for the files read after this one.
  // With `check_utf8`, each window is checked as it is read (see
  // file_window), on the thread that reads ahead.
  file_reader(const std::string &path, uint64_t start, std::size_t window,
              std::shared_ptr<window_stock> stock = nullptr,
              bool check_utf8 = false);
  ~file_reader();
  file_reader(const file_reader &) = delete;
  file_reader &operator=(const file_reader &) = delete;

  // The bytes from `start` on, as the file's size said when it was
  // opened, or UINT64_MAX where the system does not say.
  uint64_t size() const { return size_; }
  // From now on, a thread reads ahead, if the file holds more than one
  // window; otherwise next() reads on the caller's.
  void read_ahead();
  // The next window, empty at the end of the file. While it waits for the
  // bytes, `poll` runs every poll_period, and may throw to give up.
  std::shared_ptr<file_window> next(const std::function<void()> &poll = {});

private:
  std::shared_ptr<file_window> read_one(const std::function<void()> &poll);
  std::size_t read_bytes(char *to, std::size_t want,
                         const std::function<void()> &poll);
  std::size_t next_window_size();
  void run();

  std::FILE *file_ = nullptr;
  std::size_t window_;
  uint64_t size_ = UINT64_MAX;
  uint64_t left_ = UINT64_MAX; // of the size known, or UINT64_MAX
  std::size_t growing_ = 0;   // the last window's size, while not known
  std::shared_ptr<window_stock> stock_;
  bool shared_stock_;
  bool check_utf8_;
  utf8_check utf8_;
  uint64_t read_at_; // the file's offset of the next window
  // No size was known: a pipe or a device, read as its bytes come.
  bool pipe_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<file_window>> ready_;
  bool ended_ = false, failed_ = false;
  // Set under lock_; read unlocked between the slices of a window.
  std::atomic<bool> stop_{false};
  worker_threads thread_; // last: joined first
};

class text_feed {
public:
  explicit text_feed(text_source &source) : source_(source) {}

  // Fetches the first chunk; false when the text is empty.
  bool start();
  const chunk &current() const { return chunks_[current_]; }
  // Nothing follows the current chunk, as far as is known.
  bool current_is_last() const {
    return exhausted_ && current_ + 1 == chunks_.size();
  }
  // Moves on to the next chunk; false at the end of the text.
  bool advance();
  // The token at `from` runs past the current chunk: its bytes from there
  // on and at least as many again move into a new current chunk.
  void bridge(const char *from);

  uint64_t offset_of(const char *p) const {
    return current().offset + static_cast<uint64_t>(p - current().data);
  }
  uint64_t end_of_current() const {
    return current().offset + current().size;
  }

  // The bytes [from, to), which must still be held.
  void spans(uint64_t from, uint64_t to, span_list &out) const;
  // The line ends in [from, to), CR LF once and a lone CR as one: how many,
  // and the offset of the last (-1 for none).
  void count_lines(uint64_t from, uint64_t to, uint64_t &count,
                   int64_t &last) const;
  // The source bytes the text [from, to) stands for (see count_units).
  uint64_t count_units(uint64_t from, uint64_t to, column_units units) const;
  // Drops the chunks that end at or before `offset`.
  void release_before(uint64_t offset);
  // The chunks still held before the current one.
  std::size_t held_before_current() const { return current_; }
  // Reads on in the source and keeps nothing; false at its end.
  bool drain_one();
  text_source &source() const { return source_; }

private:
  bool fetch();

  text_source &source_;
  std::deque<chunk> chunks_;
  std::size_t current_ = 0;
  bool exhausted_ = false;
  uint64_t fetched_ = 0; // offset past the last byte fetched
};

} // namespace quarnex

#endif
