#ifndef QUARNEX_R_SOURCES_H
#define QUARNEX_R_SOURCES_H

// The texts that come from R: a character vector's elements, and a dump's
// windows from an R function or, read apart from R, from its file. They
// read R's values and call R on the calling thread, so they live beside
// the entry frames, apart from the feed that cuts their chunks.

#include "text_feed.h"

#include <Rcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnex {

// The elements of a character vector, with nothing between them. Large
// elements are read where R keeps them; runs of small ones are copied
// together, so that a text in a million one-byte pieces makes few chunks.
class piece_source : public text_source {
public:
  explicit piece_source(SEXP pieces);
  bool next(chunk &c) override;

private:
  SEXP pieces_;
  R_xlen_t next_ = 0, count_;
};

// The encodings a file's text is converted from, to UTF-8, as it is read.
enum class source_encoding { utf8, latin1, windows1252, ascii, utf16le, utf16be };

// Windows of bytes from an R function that returns a raw vector, empty at
// the end, converted to UTF-8 where the text is in another encoding. The
// text cannot hold a zero byte, nor bytes its encoding does not allow:
// where one stands, `on_error(what, offset)` is called, with "zero byte"
// and the offset in the converted text or "encoding" and the offset in the
// source, and raises R's error.
class window_source : public text_source {
public:
  // `start`: the source's bytes before the first window (a byte-order
  // mark the caller took off), so that offsets are the file's. With a
  // `path`, the windows come from that file, and not from `read`. `size`:
  // the bytes of the source from `start` on, where the caller knows them.
  // `stock`: the spare windows of files read one after another.
  window_source(SEXP read, SEXP on_error, source_encoding encoding,
                uint64_t start, const std::string &path = std::string(),
                uint64_t size = UINT64_MAX, std::size_t window = 0,
                std::shared_ptr<window_stock> stock = nullptr);
  bool next(chunk &c) override;
  // A file's windows are read and checked in plain memory.
  bool apart_from_r() const override { return file_ != nullptr; }
  [[noreturn]] void report(const source_failure &failure) override;
  void poll_while_waiting(std::function<void()> poll) override {
    poll_ = std::move(poll);
  }
  // The bytes of the source from `start` on, or UINT64_MAX where they are
  // not known.
  uint64_t size() const { return file_ ? file_->size() : size_; }
  // A file's windows are read ahead on a thread of their own from now on.
  void read_ahead() {
    if (file_)
      file_->read_ahead();
  }
  // Bytes of the source read, and of the text they became.
  uint64_t bytes_read() const { return read_; }
  uint64_t bytes_given() const { return converted_; }

private:
  [[noreturn]] void fail(const char *what, uint64_t offset);
  // Converts `n` bytes into `out`; false, with the offset of the first byte
  // that cannot be, when the source is not valid in its encoding.
  bool convert(const unsigned char *s, std::size_t n, bool last,
               std::vector<char> &out, uint64_t &bad);

  Rcpp::RObject read_call_, error_call_;
  std::thread::id r_thread_; // the one that made the source
  std::unique_ptr<file_reader> file_;
  std::function<void()> poll_; // while a file's read waits
  uint64_t size_;
  source_encoding encoding_;
  uint64_t read_ = 0;      // bytes of the source
  uint64_t converted_ = 0; // bytes of the text handed on
  // A UTF-16 code unit, or a surrogate pair, that a window cut in two.
  std::vector<unsigned char> carry_;
  uint64_t carry_at_ = 0;
  // Of the windows an R function reads; a file's reader checks its own.
  utf8_check utf8_;
};

} // namespace quarnex

#endif
