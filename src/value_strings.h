#ifndef QUARNEX_VALUE_STRINGS_H
#define QUARNEX_VALUE_STRINGS_H

#include "string_pool.h"

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quarnex {

// The R strings of a threaded read's values, made on the calling thread
// while the workers parse the rest of the text, rather than all of them
// once it is read, when only this thread can work.
//
// Each thread dictionary's values come in as the batches that brought them
// are merged; a value that any dictionary brought before keeps the place it
// got then, so each distinct value is made once, and each dictionary's
// `place` is set as its values come. The values' bytes stay where their
// dictionaries keep them, which must outlive this: they are not copied
// again.
//
// Lives on the calling thread alone, from the read to the making of the
// tables; its strings stay reachable from R until it goes.
class value_strings {
public:
  explicit value_strings(cetype_t encoding) : encoding_(encoding) {}
  ~value_strings();
  value_strings(const value_strings &) = delete;
  value_strings &operator=(const value_strings &) = delete;

  // Takes in the values of `dictionary` in `stretches`, the next ones it
  // added (value_dictionary::take_new()), and sets their places.
  void take(value_dictionary &dictionary,
            const std::vector<value_dictionary::stretch> &stretches);
  // Values taken in whose strings are not made yet.
  bool waiting() const { return made_ < values_.size(); }
  // Makes the strings of up to `most` of them. May throw R's errors as
  // C++ exceptions (r_unwind_protect).
  void make(std::size_t most);
  // Makes every string not made yet, running `between()` now and then.
  void make_all(const std::function<void()> &between);
  // By place, once all are made.
  const std::vector<SEXP> &strings() const { return strings_; }
  // Every value is taken in: the index goes, and the values whose strings
  // are not made yet are copied out of the dictionaries, which may go.
  void keep_rest();

private:
  void grow();

  cetype_t encoding_;
  // The distinct values by place, and an index of them: open addressing
  // with linear probing, at most half full, each slot holding the top half
  // of the value's hash, which also says where it goes, and its place + 1.
  std::vector<std::string_view> values_;
  std::vector<uint64_t> slots_;
  std::vector<SEXP> strings_;
  std::size_t made_ = 0;
  std::vector<char> rest_;
  // The blocks of strings made, in a list that R_PreserveObject keeps.
  SEXP kept_ = nullptr;
  R_xlen_t blocks_ = 0;
};

} // namespace quarnex

#endif
