#ifndef QUARNEX_TEXT_FEED_H
#define QUARNEX_TEXT_FEED_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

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
  // are made and dropped on the calling thread only.
  std::shared_ptr<void> owner;
};

using span_list = std::vector<std::pair<const char *, std::size_t>>;

class text_source {
public:
  virtual ~text_source() = default;
  // The document's next bytes in `c` (data, size and owner), or false at its
  // end. Runs on the calling thread, and may call R.
  virtual bool next(chunk &c) = 0;
};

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

// Windows of bytes from an R function that returns a raw vector, empty at
// the end. The text of a file cannot hold a zero byte: where one stands,
// `on_zero_byte` is called with its offset, and raises R's error.
class window_source : public text_source {
public:
  window_source(SEXP read, SEXP on_zero_byte);
  bool next(chunk &c) override;
  uint64_t bytes_read() const { return read_; }

private:
  Rcpp::RObject read_call_, zero_call_;
  uint64_t read_ = 0;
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
  // The newlines in [from, to): how many, and the offset of the last (-1
  // for none).
  void count_lines(uint64_t from, uint64_t to, uint64_t &count,
                   int64_t &last) const;
  // Drops the chunks that end at or before `offset`.
  void release_before(uint64_t offset);
  // Reads on in the source and keeps nothing; false at its end.
  bool drain_one();

private:
  bool fetch();

  text_source &source_;
  std::deque<chunk> chunks_;
  std::size_t current_ = 0;
  bool exhausted_ = false;
  uint64_t fetched_ = 0; // offset past the last byte fetched
};

#endif
