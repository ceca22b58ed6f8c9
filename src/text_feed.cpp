#include "text_feed.h"

#include "batch_parse.h"
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/types.h>

#if !defined(_WIN32)
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

namespace quarnex {

namespace {

// A bridge holds at least this many bytes, and at least twice the token's
// bytes so far, so that a token longer than many chunks is copied a
// bounded number of times over.
constexpr std::size_t least_bridge = 4096;

} // namespace

std::unique_ptr<file_window> window_stock::take(std::size_t size) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i]->capacity >= size) {
        std::unique_ptr<file_window> window = std::move(spare_[i]);
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
        return window;
      }
    }
  }
  auto window = std::make_unique<file_window>();
  window->bytes.reset(new char[size]);
  window->capacity = size;
  return window;
}

void window_stock::give(std::unique_ptr<file_window> window) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (!closed_ && spare_.size() < most_spare)
    spare_.push_back(std::move(window));
}

void window_stock::close() noexcept {
  std::vector<std::unique_ptr<file_window>> spare;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    spare.swap(spare_);
  }
}

namespace {

// Where a file's size is not known, its windows start this small and
// double up to the window size asked for, so that a small file costs no
// more than its bytes.
constexpr std::size_t first_window = 64 * 1024;

// The size of an open file, or UINT64_MAX where the system does not say
// (a pipe, say).
uint64_t open_file_size(std::FILE *file) {
#if defined(_WIN32)
  struct __stat64 about;
  if (_fstat64(_fileno(file), &about) != 0 || (about.st_mode & _S_IFREG) == 0)
    return UINT64_MAX;
#else
  struct stat about;
  if (fstat(fileno(file), &about) != 0 || !S_ISREG(about.st_mode))
    return UINT64_MAX;
#endif
  return about.st_size < 0 ? UINT64_MAX : static_cast<uint64_t>(about.st_size);
}

} // namespace

file_reader::file_reader(const std::string &path, uint64_t start,
                         std::size_t window,
                         std::shared_ptr<window_stock> stock, bool check_utf8)
    : window_(std::max<std::size_t>(window, 1)),
      stock_(stock ? stock : std::make_shared<window_stock>()),
      shared_stock_(stock != nullptr), check_utf8_(check_utf8),
      read_at_(start) {
  file_ = open_to_read(path);
  if (!file_)
    throw std::runtime_error("cannot open '" + path + "' to read it");
  if (start > 0 && !seek_to(file_, start)) {
    std::fclose(file_);
    throw std::runtime_error("cannot read '" + path + "'");
  }
  const uint64_t bytes = open_file_size(file_);
  if (bytes != UINT64_MAX)
    size_ = left_ = bytes > start ? bytes - start : 0;
  else
    pipe_ = true;
}

void file_reader::read_ahead() {
  if (thread_.started() == 0 && size_ != UINT64_MAX && size_ > window_)
    thread_.start(1, [this](int) { run(); });
}

file_reader::~file_reader() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::fclose(file_);
}

// No larger than what the file has left; 0 once a known size is read and
// the file has indeed ended. A file that grew since its size was taken is
// read on, in windows that grow again.
std::size_t file_reader::next_window_size() {
  if (left_ != UINT64_MAX) {
    if (left_ > 0)
      return static_cast<std::size_t>(
          std::min<uint64_t>(left_, static_cast<uint64_t>(window_)));
    const int c = std::fgetc(file_);
    if (c == EOF)
      return 0;
    std::ungetc(c, file_);
    left_ = UINT64_MAX;
  }
  growing_ = growing_ == 0 ? first_window : 2 * growing_;
  growing_ = std::min(growing_, window_);
  return growing_;
}

// A window's bytes: as many as asked, short only at the file's end or an
// error, as fread() gives them. The thread that reads ahead reads a
// window in slices, so that a call that stops while the file is slow to
// give its bytes waits for one slice at most; a pipe's bytes are read as
// they come, and `poll` runs while none do.
std::size_t file_reader::read_bytes(char *to, std::size_t want,
                                    const std::function<void()> &poll) {
#if !defined(_WIN32)
  if (pipe_) {
    const int fd = fileno(file_);
    std::size_t got = 0;
    while (got < want) {
      pollfd ready{fd, POLLIN, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(poll_period.count()));
      if (n == 0 || (n < 0 && errno == EINTR)) {
        if (poll)
          poll();
        continue;
      }
      if (n < 0) {
        failed_ = true;
        break;
      }
      const ssize_t r = ::read(fd, to + got, want - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        failed_ = true;
        break;
      }
    }
    return got;
  }
#endif
  (void)poll;
  constexpr std::size_t slice = 1024 * 1024;
  std::size_t got = 0;
  while (got < want && !stop_.load(std::memory_order_relaxed)) {
    const std::size_t ask = std::min(slice, want - got);
    const std::size_t read = std::fread(to + got, 1, ask, file_);
    got += read;
    if (read < ask)
      break;
  }
  return got;
}

std::shared_ptr<file_window> file_reader::read_one(
    const std::function<void()> &poll) {
  const std::size_t want = next_window_size();
  if (want == 0) {
    if (std::ferror(file_))
      failed_ = true;
    if (!shared_stock_)
      stock_->close();
    auto end = std::make_shared<file_window>();
    if (check_utf8_)
      end->bad_utf8 = utf8_.check(nullptr, 0, read_at_, true, end->zero);
    return end;
  }
  std::unique_ptr<file_window> window = stock_->take(want);
  window->size = read_bytes(window->bytes.get(), want, poll);
  if (left_ != UINT64_MAX)
    left_ -= std::min<uint64_t>(left_, window->size);
  if (window->size == 0) {
    if (std::ferror(file_))
      failed_ = true;
    if (!shared_stock_)
      stock_->close();
  }
  window->bad_utf8 = UINT64_MAX;
  window->zero = SIZE_MAX;
  if (check_utf8_) {
    const auto *raw =
        reinterpret_cast<const unsigned char *>(window->bytes.get());
    window->bad_utf8 = utf8_.check(raw, window->size, read_at_,
                                   window->size == 0, window->zero);
  }
  read_at_ += window->size;
  std::shared_ptr<window_stock> stock = stock_;
  return std::shared_ptr<file_window>(window.release(), [stock](file_window *w) {
    stock->give(std::unique_ptr<file_window>(w));
  });
}

void file_reader::run() {
  // About 8 MiB ahead, and at least a window, keep the scan fed: reading
  // them takes a fraction of the time their scan takes. More would hold
  // their memory for the whole read, which is most of what a read that
  // keeps few cells holds.
  constexpr std::size_t ahead_bytes = 8 * 1024 * 1024;
  const std::size_t ahead = std::max<std::size_t>(1, ahead_bytes / window_);
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard,
                    [this, ahead] { return stop_ || ready_.size() < ahead; });
      if (stop_)
        return;
    }
    std::shared_ptr<file_window> bytes;
    bool failed = false;
    try {
      bytes = read_one({});
      failed = failed_;
    } catch (...) {
      failed = true;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      failed_ = failed;
      if (!failed)
        ready_.push_back(bytes);
      ended_ = failed || bytes->size == 0;
    }
    changed_.notify_all();
    if (ended_)
      return;
  }
}

std::shared_ptr<file_window>
file_reader::next(const std::function<void()> &poll) {
  if (thread_.started() == 0) {
    auto bytes = read_one(poll);
    if (failed_)
      throw std::runtime_error("the file could not be read to its end");
    return bytes;
  }
  std::unique_lock<std::mutex> guard(lock_);
  const auto ready = [this] { return !ready_.empty() || ended_; };
  if (poll)
    wait_polling(guard, changed_, ready, poll);
  else
    changed_.wait(guard, ready);
  if (ready_.empty()) {
    if (failed_)
      throw std::runtime_error("the file could not be read to its end");
    return std::make_shared<file_window>();
  }
  auto bytes = ready_.front();
  ready_.pop_front();
  guard.unlock();
  changed_.notify_all();
  return bytes;
}

void text_source::report(const source_failure &) {
  throw std::logic_error("a fault in the text was found off R's thread");
}

uint64_t utf8_check::check(const unsigned char *s, std::size_t n, uint64_t at,
                           bool last, std::size_t &zero) {
  constexpr uint64_t high_bits = 0x8080808080808080ULL;
  constexpr uint64_t low_bits = 0x0101010101010101ULL;
  const auto plain = [](uint64_t word) {
    return ((word & high_bits) | ((word - low_bits) & ~word & high_bits)) == 0;
  };
  zero = SIZE_MAX;
  std::size_t i = 0;
  for (;;) {
    // The rest of a character the window before began, or that this
    // window ends in, a byte at a time.
    while (need_ > 0 && i < n) {
      const unsigned char b = s[i];
      if (b < low_ || b > high_)
        return start_;
      low_ = 0x80;
      high_ = 0xBF;
      --need_;
      ++i;
    }
    if (i == n)
      break;
    // ASCII save for zero bytes, sixteen bytes at a time, then to the
    // first byte that is not. Nothing after a zero byte matters: the text
    // ends in an error there or before.
    while (i + 16 <= n) {
      uint64_t words[2];
      std::memcpy(words, s + i, sizeof words);
      if (!plain(words[0]) || !plain(words[1]))
        break;
      i += 16;
    }
    while (i < n && s[i] < 0x80 && s[i] != 0)
      ++i;
    if (i == n)
      break;
    if (s[i] == 0) {
      zero = i;
      return UINT64_MAX;
    }
    // A character whose bytes are all here is read whole.
    const unsigned char b = s[i];
    unsigned char low = 0x80, high = 0xBF;
    int need;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0)
        low = 0xA0; // no overlong forms
      else if (b == 0xED)
        high = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0)
        low = 0x90;
      else if (b == 0xF4)
        high = 0x8F; // nothing past U+10FFFF
    } else {
      return at + i;
    }
    if (i + static_cast<std::size_t>(need) < n) {
      const unsigned char second = s[i + 1];
      if (second < low || second > high)
        return at + i;
      for (int k = 2; k <= need; ++k)
        if ((s[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80)
          return at + i;
      i += static_cast<std::size_t>(need) + 1;
      continue;
    }
    start_ = at + i;
    low_ = low;
    high_ = high;
    need_ = need;
    ++i;
  }
  if (last && need_ > 0)
    return start_;
  return UINT64_MAX;
}

bool text_feed::fetch() {
  if (exhausted_)
    return false;
  chunk c;
  if (!source_.next(c)) {
    exhausted_ = true;
    return false;
  }
  c.offset = fetched_;
  fetched_ += c.size;
  chunks_.push_back(std::move(c));
  return true;
}

bool text_feed::start() {
  chunks_.clear();
  current_ = 0;
  return fetch();
}

bool text_feed::advance() {
  if (current_ + 1 == chunks_.size() && !fetch())
    return false;
  ++current_;
  return true;
}

void text_feed::bridge(const char *from) {
  chunk &c = chunks_[current_];
  const std::size_t tail = static_cast<std::size_t>(c.data + c.size - from);
  const std::size_t want = std::max(2 * tail, least_bridge);
  auto copy = std::make_shared<std::vector<char>>();
  copy->reserve(want);
  copy->insert(copy->end(), from, from + tail);
  chunk b;
  b.offset = c.offset + static_cast<uint64_t>(from - c.data);
  c.size -= tail;
  std::size_t after = current_ + 1;
  while (copy->size() < want) {
    if (after == chunks_.size() && !fetch())
      break;
    chunk &n = chunks_[after];
    const std::size_t take = std::min(want - copy->size(), n.size);
    copy->insert(copy->end(), n.data, n.data + take);
    n.data += take;
    n.size -= take;
    n.offset += take;
    if (n.size == 0)
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(after));
  }
  b.data = copy->data();
  b.size = copy->size();
  b.owner = copy;
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(after),
                 std::move(b));
  current_ = after;
}

void text_feed::spans(uint64_t from, uint64_t to, span_list &out) const {
  out.clear();
  for (const chunk &c : chunks_) {
    const uint64_t c_end = c.offset + c.size;
    if (c_end <= from || c.size == 0)
      continue;
    if (c.offset >= to)
      break;
    const uint64_t a = std::max(from, c.offset), b = std::min(to, c_end);
    out.emplace_back(c.data + (a - c.offset), static_cast<std::size_t>(b - a));
  }
}

void text_feed::count_lines(uint64_t from, uint64_t to, uint64_t &count,
                            int64_t &last) const {
  span_list parts;
  spans(from, to, parts);
  int64_t l = -1;
  count_line_ends(parts, static_cast<std::size_t>(to - from), count, l);
  last = l >= 0 ? static_cast<int64_t>(from) + l : -1;
}

uint64_t text_feed::count_units(uint64_t from, uint64_t to,
                                column_units units) const {
  span_list parts;
  spans(from, to, parts);
  uint64_t n = 0;
  for (const auto &part : parts)
    n += quarnex::count_units(part.first, part.second, units);
  return n;
}

void text_feed::release_before(uint64_t offset) {
  while (current_ > 0 &&
         chunks_.front().offset + chunks_.front().size <= offset) {
    chunks_.pop_front();
    --current_;
  }
}

bool text_feed::drain_one() {
  chunk c;
  if (exhausted_ || !source_.next(c)) {
    exhausted_ = true;
    return false;
  }
  return true;
}

} // namespace quarnex
