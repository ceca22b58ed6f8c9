#include "text_feed.h"

#include "batch_parse.h"
#include "r_unwind.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Pieces smaller than this are gathered into chunks about this large.
constexpr std::size_t small_piece = 64 * 1024;

// A bridge holds at least this many bytes, and at least twice the token's
// bytes so far, so that a token longer than many chunks is copied a
// bounded number of times over.
constexpr std::size_t least_bridge = 4096;

} // namespace

piece_source::piece_source(SEXP pieces)
    : pieces_(pieces), count_(XLENGTH(pieces)) {}

bool piece_source::next(chunk &c) {
  while (next_ < count_ && LENGTH(STRING_ELT(pieces_, next_)) == 0)
    ++next_;
  if (next_ == count_)
    return false;
  SEXP first = STRING_ELT(pieces_, next_);
  if (static_cast<std::size_t>(LENGTH(first)) >= small_piece) {
    ++next_;
    c.data = CHAR(first);
    c.size = static_cast<std::size_t>(LENGTH(first));
    c.owner.reset();
    return true;
  }
  auto copy = std::make_shared<std::vector<char>>();
  copy->reserve(2 * small_piece);
  while (next_ < count_ && copy->size() < small_piece) {
    SEXP piece = STRING_ELT(pieces_, next_);
    const std::size_t size = static_cast<std::size_t>(LENGTH(piece));
    if (size >= small_piece)
      break;
    copy->insert(copy->end(), CHAR(piece), CHAR(piece) + size);
    ++next_;
  }
  c.data = copy->data();
  c.size = copy->size();
  c.owner = copy;
  return true;
}

window_source::window_source(SEXP read, SEXP on_zero_byte)
    : read_call_(r_unwind_protect([read] { return Rf_lang1(read); })),
      zero_call_(r_unwind_protect(
          [on_zero_byte] { return Rf_lang2(on_zero_byte, R_NilValue); })) {}

bool window_source::next(chunk &c) {
  SEXP call = read_call_;
  auto bytes = std::make_shared<Rcpp::RObject>(
      r_unwind_protect([call] { return Rf_eval(call, R_GlobalEnv); }));
  SEXP window = *bytes;
  if (TYPEOF(window) != RAWSXP)
    throw std::logic_error("the reader of a dump must return raw bytes");
  const std::size_t size = static_cast<std::size_t>(XLENGTH(window));
  if (size == 0)
    return false;
  const char *data = reinterpret_cast<const char *>(RAW(window));
  if (const void *zero = std::memchr(data, 0, size)) {
    const double at = static_cast<double>(
        read_ + static_cast<uint64_t>(static_cast<const char *>(zero) - data));
    SEXP zcall = zero_call_;
    r_unwind_protect([zcall, at] {
      SETCADR(zcall, Rf_ScalarReal(at));
      return Rf_eval(zcall, R_GlobalEnv);
    });
    throw std::logic_error("a zero byte in the text was not reported");
  }
  read_ += size;
  c.data = data;
  c.size = size;
  c.owner = bytes;
  return true;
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
  count = 0;
  last = -1;
  uint64_t at = from;
  for (const auto &part : parts) {
    uint64_t n = 0;
    int64_t l = -1;
    count_newlines(part.first, part.second, n, l);
    count += n;
    if (l >= 0)
      last = static_cast<int64_t>(at) + l;
    at += part.second;
  }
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
