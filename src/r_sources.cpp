/*
 * Hands out a text as chunks: one source walks an R character vector, the other pulls windows of
 * bytes from an R function or a file reader and turns them into UTF-8. A window passes through
 * conversion or a UTF-8 check, then a search for zero bytes, before the caller gets it. Two
 * running counts, of source bytes and of converted bytes, place errors, so they move on only after
 * the steps that use them. Errors are raised through an R callback on the thread that made the
 * source, and thrown as plain values on others.
 */
#include "r_sources.h"

#include "r_unwind.h"

#include <cstring>
#include <stdexcept>

namespace quarnex {

namespace {

// Pieces smaller than this are gathered into chunks about this large.
constexpr std::size_t small_piece = 64 * 1024;

} // namespace

// The vector is held as a bare SEXP, so the caller must keep it protected while the source or a
// chunk that points into it is in use.
piece_source::piece_source(SEXP pieces)
    : pieces_(pieces), count_(XLENGTH(pieces)) {}

// Looks ahead from next_ to find where the chunk ends, then either points at one string or copies
// the run. Pieces of 10, 20 and 100000 bytes give a copied chunk of 30 bytes, then the large piece
// in place.
bool piece_source::next(chunk &c) {
  while (next_ < count_ && LENGTH(STRING_ELT(pieces_, next_)) == 0)
    ++next_;
  if (next_ == count_)
    return false;
  // The run of small pieces that would be gathered, and its bytes.
  R_xlen_t end = next_;
  std::size_t gathered = 0;
  // The bound is tested before a piece is added, so a run of small pieces can reach 2 * 65535 =
  // 131070 bytes.
  while (end < count_ && gathered < small_piece) {
    const std::size_t size =
        static_cast<std::size_t>(LENGTH(STRING_ELT(pieces_, end)));
    if (size >= small_piece && end > next_)
      break;
    gathered += size;
    ++end;
    if (size >= small_piece)
      break;
  }
  // A large piece, or a small one with none to gather it with (a text in
  // one string), is read where R keeps it.
  if (end == next_ + 1) {
    SEXP first = STRING_ELT(pieces_, next_++);
    c.data = CHAR(first);
    c.size = static_cast<std::size_t>(LENGTH(first));
    // R owns these bytes; resetting also lets go of what an earlier chunk left here.
    c.owner.reset();
    return true;
  }
  auto copy = std::make_shared<std::vector<char>>();
  copy->reserve(gathered);
  for (; next_ < end; ++next_) {
    SEXP piece = STRING_ELT(pieces_, next_);
    copy->insert(copy->end(), CHAR(piece),
                 CHAR(piece) + static_cast<std::size_t>(LENGTH(piece)));
  }
  c.data = copy->data();
  c.size = copy->size();
  c.owner = copy;
  return true;
}

// The calls to R are built once and kept as members, which protects them from collection. read_
// begins at `start`, so that offsets count the bytes taken off before the first window.
window_source::window_source(SEXP read, SEXP on_error,
                             source_encoding encoding, uint64_t start,
                             const std::string &path, uint64_t size,
                             std::size_t window,
                             std::shared_ptr<window_stock> stock)
    : read_call_(r_unwind_protect([read] { return Rf_lang1(read); })),
      error_call_(r_unwind_protect([on_error] {
        // The two nulls hold the places of the message and the offset, which fail() fills in.
        return Rf_lang3(on_error, R_NilValue, R_NilValue);
      })),
      r_thread_(std::this_thread::get_id()), size_(size), encoding_(encoding),
      read_(start) {
  if (!path.empty())
    file_ = std::make_unique<file_reader>(path, start, window, std::move(stock),
                                          encoding == source_encoding::utf8);
}

// Raises on R's thread a failure that fail() threw as a source_failure on another.
void window_source::report(const source_failure &failure) {
  fail(failure.what, failure.offset);
}

void window_source::fail(const char *what, uint64_t offset) {
  // R may be called only from its own thread, so elsewhere the failure travels as a C++ exception.
  if (std::this_thread::get_id() != r_thread_)
    throw source_failure{what, offset};
  SEXP call = error_call_;
  // R has no 64-bit integer; a double holds offsets exactly up to 2^53.
  const double at = static_cast<double>(offset);
  r_unwind_protect([call, what, at] {
    // Each new value is stored in the protected call before the next allocation, so neither needs
    // protecting itself.
    SETCADR(call, Rf_mkString(what));
    SETCADDR(call, Rf_ScalarReal(at));
    return Rf_eval(call, R_GlobalEnv);
  });
  // Reached only if on_error returns instead of raising an error.
  throw std::logic_error("an error in the text was not reported");
}

namespace {

// Appends one code point without checking it: callers pass no surrogates. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void put_utf8(std::vector<char> &out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// windows-1252 where it differs from ISO-8859-1: 0x80 to 0x9F, with 0 for
// the five bytes it leaves undefined.
constexpr uint16_t windows1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

} // namespace

bool window_source::convert(const unsigned char *s, std::size_t n, bool last,
                            std::vector<char> &out, uint64_t &bad) {
  out.clear();
  if (encoding_ == source_encoding::utf16le ||
      encoding_ == source_encoding::utf16be) {
    // Units cut off by the window end wait for the next window.
    std::vector<unsigned char> units(carry_);
    units.insert(units.end(), s, s + n);
    // The offset of units[0]. If a first window of 5 bytes at offset 0 leaves its last byte over,
    // that byte stands at 4 although read_ is 5 by the next call.
    const uint64_t start = carry_.empty() ? read_ : carry_at_;
    carry_.clear();
    // Enough for the worst case: a two-byte unit makes at most three bytes, and a four-byte pair
    // makes four.
    out.reserve(units.size() * 3 / 2);
    const bool le = encoding_ == source_encoding::utf16le;
    auto unit = [&](std::size_t i) -> uint32_t {
      return le ? units[i] | (units[i + 1] << 8) : (units[i] << 8) | units[i + 1];
    };
    std::size_t i = 0;
    while (i + 2 <= units.size()) {
      const uint32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 4 > units.size())
          break;
        const uint32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) {
          bad = start + i;
          return false;
        }
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 4;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        bad = start + i;
        return false;
      } else {
        put_utf8(out, u);
        i += 2;
      }
    }
    // What is left is an odd byte or a high surrogate whose partner has not fully come, so at most
    // three bytes. At the end of the text nothing can complete it.
    if (i < units.size()) {
      if (last) {
        bad = start + i;
        return false;
      }
      carry_.assign(units.begin() + static_cast<std::ptrdiff_t>(i),
                    units.end());
      carry_at_ = start + i;
    }
    return true;
  }
  out.reserve(encoding_ == source_encoding::ascii ? n : 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    uint32_t c = b;
    if (encoding_ == source_encoding::ascii) {
      // Zero marks a byte with no meaning in the encoding. A real zero byte took the branch above,
      // and next() finds it.
      c = 0;
    } else if (encoding_ == source_encoding::windows1252 && b < 0xA0) {
      c = windows1252_high[b - 0x80];
    }
    if (c == 0) {
      bad = read_ + i;
      return false;
    }
    put_utf8(out, c);
  }
  return true;
}

// Loops until a window yields text. An empty window means the end, but goes through the checks
// first, so that a character cut off there is still reported.
bool window_source::next(chunk &c) {
  for (;;) {
    std::shared_ptr<void> bytes;
    std::size_t size = 0;
    const unsigned char *raw = nullptr;
    // A file's reader checks UTF-8 itself.
    bool checked = false;
    uint64_t bad = UINT64_MAX;
    std::size_t zero_in = SIZE_MAX;
    if (file_) {
      auto window = file_->next(poll_);
      size = window->size;
      raw = reinterpret_cast<const unsigned char *>(window->bytes.get());
      checked = encoding_ == source_encoding::utf8;
      bad = window->bad_utf8;
      zero_in = window->zero;
      bytes = window;
    } else {
      SEXP call = read_call_;
      // The chunk's owner keeps the raw vector protected. Dropping the last owner releases an R
      // object, which must happen on R's thread.
      auto window = std::make_shared<Rcpp::RObject>(
          r_unwind_protect([call] { return Rf_eval(call, R_GlobalEnv); }));
      if (TYPEOF(*window) != RAWSXP)
        throw std::logic_error("the reader of a dump must return raw bytes");
      size = static_cast<std::size_t>(XLENGTH(*window));
      raw = RAW(*window);
      bytes = window;
    }
    const char *data = reinterpret_cast<const char *>(raw);
    std::size_t n = size;
    if (encoding_ != source_encoding::utf8) {
      auto text = std::make_shared<std::vector<char>>();
      uint64_t unconverted = 0;
      if (!convert(raw, size, size == 0, *text, unconverted))
        fail("encoding", unconverted);
      read_ += size;
      if (size == 0)
        return false;
      // One byte of UTF-16 converts to nothing yet; an empty chunk is not handed on.
      if (text->empty())
        continue;
      data = text->data();
      n = text->size();
      c.owner = text;
      // Searched after conversion, since UTF-16 holds zero bytes within ordinary characters.
      if (const void *zero = std::memchr(data, 0, n))
        fail("zero byte",
             converted_ +
                 static_cast<uint64_t>(static_cast<const char *>(zero) - data));
    } else {
      // UTF-8 is read as it is, once it is known to be UTF-8: the strings
      // made of it are marked so. Of a bad byte and a zero byte, the first
      // in the text is reported.
      if (!checked)
        bad = utf8_.check(raw, size, read_, size == 0, zero_in);
      // Both positions are source offsets here, with UINT64_MAX for none: a bad byte at 1005 comes
      // before a zero byte at 1000 + 7.
      const uint64_t zero_at =
          zero_in != SIZE_MAX ? read_ + zero_in : UINT64_MAX;
      if (bad < zero_at)
        fail("encoding", bad);
      if (size == 0)
        return false;
      read_ += size;
      c.owner = bytes;
      if (zero_in != SIZE_MAX)
        fail("zero byte", converted_ + zero_in);
    }
    // Moved on last, because the zero-byte offsets above count from the start of this window.
    converted_ += n;
    c.data = data;
    c.size = n;
    return true;
  }
}

} // namespace quarnex
