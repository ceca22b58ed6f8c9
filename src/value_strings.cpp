#include "value_strings.h"

#include "r_tables.h"
#include "r_unwind.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace quarnex {

namespace {

// The strings are kept in blocks rather than in one vector: R's collector
// looks again at every old vector that a new string was stored into, and
// one vector of millions of strings would be looked at in full at every
// collection while they are made.
constexpr int block_bits = 16;
constexpr std::size_t block = std::size_t(1) << block_bits;

} // namespace

value_strings::~value_strings() {
  if (kept_)
    R_ReleaseObject(kept_);
}

void value_strings::grow() {
  const std::size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
  std::vector<uint64_t> slots(size, 0);
  const std::size_t mask = size - 1;
  for (uint64_t slot : slots_) {
    if (slot == 0)
      continue;
    std::size_t at = (slot >> 32) & mask;
    while (slots[at] != 0)
      at = (at + 1) & mask;
    slots[at] = slot;
  }
  slots_.swap(slots);
}

void value_strings::take(
    value_dictionary &dictionary,
    const std::vector<value_dictionary::stretch> &stretches) {
  for (const value_dictionary::stretch &s : stretches) {
    value_dictionary::each_in(s, [&](uint64_t hash, uint32_t number,
                                     std::string_view value) {
      if (2 * (values_.size() + 1) > slots_.size())
        grow();
      const uint64_t tag = hash >> 32;
      const std::size_t mask = slots_.size() - 1;
      std::size_t at = tag & mask;
      for (; slots_[at] != 0; at = (at + 1) & mask) {
        const uint64_t slot = slots_[at];
        if ((slot >> 32) == tag &&
            values_[(slot & 0xffffffffu) - 1] == value)
          break;
      }
      if (slots_[at] == 0) {
        if (values_.size() >= UINT32_MAX - 1)
          throw std::length_error("a document with more than 4294967295 "
                                  "distinct values");
        values_.push_back(value);
        slots_[at] = (tag << 32) | values_.size();
      }
      // The stretches come in the order of the numbers, from the first.
      if (number != dictionary.place.size())
        throw std::logic_error("internal error: a dictionary's values taken "
                               "out of order");
      dictionary.place.push_back(
          static_cast<uint32_t>((slots_[at] & 0xffffffffu) - 1));
    });
  }
}

void value_strings::keep_rest() {
  std::vector<uint64_t>().swap(slots_);
  std::size_t bytes = 0;
  for (std::size_t i = made_; i < values_.size(); ++i)
    bytes += values_[i].size();
  rest_.resize(bytes);
  char *to = rest_.data();
  for (std::size_t i = made_; i < values_.size(); ++i) {
    const std::string_view v = values_[i];
    if (!v.empty())
      std::memcpy(to, v.data(), v.size());
    values_[i] = std::string_view(to, v.size());
    to += v.size();
  }
  // The values made are not read again.
  std::fill(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(made_),
            std::string_view());
}

void value_strings::make(std::size_t most) {
  const std::size_t end = std::min(values_.size(), made_ + most);
  if (end == made_)
    return;
  r_unwind_protect([&] {
    const R_xlen_t needed =
        static_cast<R_xlen_t>((end + block - 1) >> block_bits);
    if (needed > (kept_ ? Rf_xlength(kept_) : 0)) {
      SEXP more = PROTECT(Rf_allocVector(
          VECSXP, std::max<R_xlen_t>(needed, kept_ ? 2 * Rf_xlength(kept_)
                                                   : 16)));
      for (R_xlen_t b = 0; b < blocks_; ++b)
        SET_VECTOR_ELT(more, b, VECTOR_ELT(kept_, b));
      R_PreserveObject(more);
      if (kept_)
        R_ReleaseObject(kept_);
      kept_ = more;
      UNPROTECT(1);
    }
    for (; made_ < end; ++made_) {
      const R_xlen_t b = static_cast<R_xlen_t>(made_ >> block_bits);
      if (b == blocks_) {
        SET_VECTOR_ELT(kept_, b,
                       Rf_allocVector(STRSXP, static_cast<R_xlen_t>(block)));
        ++blocks_;
      }
      const std::string_view v = values_[made_];
      // A value past R's limit fails the read before its tables are made.
      SEXP s = v.size() > static_cast<std::size_t>(INT_MAX)
                   ? R_BlankString
                   : make_string(v, encoding_);
      SET_STRING_ELT(VECTOR_ELT(kept_, b),
                     static_cast<R_xlen_t>(made_ & (block - 1)), s);
      strings_.push_back(s);
    }
    return R_NilValue;
  });
}

void value_strings::make_all(const std::function<void()> &between) {
  while (waiting()) {
    make(block);
    between();
  }
}

} // namespace quarnex
