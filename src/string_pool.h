#ifndef QUARNEX_STRING_POOL_H
#define QUARNEX_STRING_POOL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnex {

// The distinct text values of a document. Making an R string costs a hash
// and a lookup in R's global cache whether or not the string is new, and
// most cells of a table dump repeat a value seen before; so values are told
// apart here first, in plain memory, and R makes each distinct value once.
//
// Each thread keeps one dictionary of the values it meets, touched by no
// other thread while the text is read, so the hot path takes no lock and
// shares no memory that another core writes. When reading is done, the
// dictionaries are merged into the document's distinct values, shard by
// shard of hash, on all threads at once; or, for a threaded read into
// character columns, each dictionary's new values are taken in as its
// batches are merged, so that their R strings are made while the rest is
// read (value_strings.h). Which number a value gets along the way depends
// on which thread met it when; nothing in the result does.

// A 64-bit hash of a byte string. The seed varies from call to call, so a
// text cannot be made to collide on purpose.
uint64_t hash_bytes(const char *s, std::size_t n, uint64_t seed);
uint64_t fresh_seed();

class value_dictionary {
public:
  value_dictionary() = default;
  value_dictionary(const value_dictionary &) = delete;
  value_dictionary &operator=(const value_dictionary &) = delete;

  // The number of `s` among this dictionary's values; added if new.
  //
  // A value is found with two reads of memory at most: its slot, which
  // holds part of its hash and where it is kept, and the place it is kept,
  // with its hash, number, length and bytes side by side.
  uint32_t number(std::string_view s, uint64_t hash) {
    if (2 * (count_ + 1) > slots_.size())
      grow();
    const std::size_t mask = slots_.size() - 1;
    const uint64_t tag = hash >> (64 - tag_bits);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (tag << offset_bits) | add(s, hash);
        return count_ - 1;
      }
      if ((slot >> offset_bits) != tag)
        continue;
      const char *r = record(slot & offset_mask);
      if (size_at(r) == s.size() &&
          std::memcmp(r + header, s.data(), s.size()) == 0)
        return number_at(r);
    }
  }

  // Looking a value up waits for memory twice; a caller with many values
  // to look up asks for both reads early, a few values ahead, so that the
  // waits overlap: first the slot, then, once it has come, the record.
  void prefetch_slot(uint64_t hash) const {
    if (!slots_.empty())
      __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void prefetch_record(uint64_t hash) const {
    if (slots_.empty())
      return;
    const uint64_t slot = slots_[hash & (slots_.size() - 1)];
    if (slot != 0 && (slot >> offset_bits) == hash >> (64 - tag_bits))
      __builtin_prefetch(record(slot & offset_mask));
  }

  // A small text's values, read on the calling thread alone, are told
  // apart by R, whose cache of strings does it for less than hashing them
  // here first: each one gets the next number and is kept where it stands,
  // in bytes that must outlive the dictionary's use. A dictionary does one
  // or the other.
  uint32_t keep_view(std::string_view s) {
    views_.push_back(s);
    return count_++;
  }
  bool keeps_views() const { return !views_.empty(); }
  std::vector<std::string_view> take_views() { return std::move(views_); }

  uint32_t size() const { return count_; }
  // Room for `values` values before the index grows, for an index not
  // made yet: a first batch says how many values it brings at most.
  void expect(std::size_t values);
  void expect_views(std::size_t values) {
    if (views_.capacity() < views_.size() + values)
      views_.reserve(std::max(2 * views_.capacity(), views_.size() + values));
  }
  // The bytes of its blocks and of its index.
  std::size_t footprint() const;

  // Every value in the order of its number: f(where, hash, value), where
  // `where` finds it again through the functions below.
  template <class F> void each(F &&f) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const char *base = blocks_[b].get();
      for (std::size_t at = b == 0 ? first_record : 0; at < used_[b];) {
        const char *r = base + at;
        f((static_cast<uint64_t>(b) << block_bits) | at, hash_at(r),
          std::string_view(r + header, size_at(r)));
        at += record_size(size_at(r));
      }
    }
  }
  std::string_view value_at(uint64_t where) const {
    const char *r = record(where);
    return {r + header, size_at(r)};
  }
  uint64_t hash_at(uint64_t where) const { return hash_at(record(where)); }
  uint32_t number_at(uint64_t where) const {
    return number_at(record(where));
  }

  // The values added since the last call, as stretches of their records
  // in the order of their numbers, appended to `out`. Asked for by the
  // thread that adds the values; a record never moves once written, so
  // another thread may read the stretches once they are handed over, while
  // this one adds more.
  struct stretch {
    const char *from, *to;
  };
  void take_new(std::vector<stretch> &out);
  // f(hash, number, value) for every value of a stretch.
  template <class F> static void each_in(const stretch &s, F &&f) {
    for (const char *r = s.from; r < s.to; r += record_size(size_at(r)))
      f(hash_at(r), number_at(r), std::string_view(r + header, size_at(r)));
  }

  // Where each number went among the document's values, once merged.
  std::vector<uint32_t> place;

  // The lookups are over: only the values are still needed.
  void release_index();
  // Keeps only `place`.
  void release();

private:
  // A value is kept as its hash, number and length, then its bytes, in
  // blocks of 2^block_bits bytes; a slot holds the top bits of the hash
  // and the value's block and place in the block.
  static constexpr int block_bits = 20;
  static constexpr int offset_bits = 40;
  static constexpr int tag_bits = 64 - offset_bits;
  static constexpr uint64_t offset_mask = (uint64_t(1) << offset_bits) - 1;
  static constexpr std::size_t header = 16;
  // The first block starts with 8 bytes no record uses, so that no slot in
  // use reads 0.
  static constexpr std::size_t first_record = 8;

  static std::size_t record_size(std::size_t bytes) {
    return (header + bytes + 7) & ~std::size_t(7);
  }
  static uint64_t hash_at(const char *r) {
    uint64_t h;
    std::memcpy(&h, r, sizeof h);
    return h;
  }
  static uint32_t number_at(const char *r) {
    uint32_t n;
    std::memcpy(&n, r + 8, sizeof n);
    return n;
  }
  static std::size_t size_at(const char *r) {
    uint32_t n;
    std::memcpy(&n, r + 12, sizeof n);
    return n;
  }
  const char *record(uint64_t where) const {
    return blocks_[where >> block_bits].get() +
           (where & ((uint64_t(1) << block_bits) - 1));
  }
  uint64_t add(std::string_view s, uint64_t hash);
  void grow();

  uint32_t count_ = 0;
  // Where take_new() goes on from.
  std::size_t taken_block_ = 0;
  std::size_t taken_at_ = first_record;
  std::vector<std::string_view> views_;
  std::vector<uint64_t> slots_; // 0 when free
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::size_t> used_; // bytes of each block in use
};

// The document's distinct values, once every dictionary is merged in: their
// bytes side by side, shard after shard, in the order R makes them.
struct distinct_values {
  std::vector<std::vector<char>> bytes; // per shard
  std::vector<std::string_view> values;
  // A small text's values, one per cell, where they stand in its text
  // (value_dictionary::keep_view): R tells them apart as it makes them.
  bool per_cell = false;
  // The threads the merge ran on: more than one where the values were
  // many enough to be worth them.
  int threads = 1;
};

// Merges the dictionaries: sets each one's `place`, lists every distinct
// value once, and releases all but the places. Uses up to `threads`
// threads, one for every `values_per_thread` values; `between()` runs on
// the calling thread between its shares of the work, and may throw to stop
// it. With `needed` (one flag per value of each dictionary, in the order of
// `all`), only the values flagged are listed, and the others' places are
// UINT32_MAX.
distinct_values
merge_dictionaries(std::vector<value_dictionary *> &all, int threads,
                   std::size_t values_per_thread,
                   const std::function<void()> &between,
                   const std::vector<std::vector<uint8_t>> *needed = nullptr);

} // namespace quarnex

#endif
