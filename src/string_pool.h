#ifndef QUARNEX_STRING_POOL_H
#define QUARNEX_STRING_POOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// The distinct text values of a document. R keeps one copy of every string
// in its global cache, and making a string costs a hash and a lookup there
// whether or not it is new; most cells of a table dump repeat a value seen
// before, so they are told apart here, in plain memory that worker threads
// may share, and R makes each distinct value once at the end.
//
// The pool is cut into shards by hash, each with its own lock, so threads
// rarely wait for one another. Which number a value gets depends on the
// order in which threads reach it; nothing in the result does.

// A 64-bit hash of a byte string. The seed varies from call to call, so a
// text cannot be made to collide on purpose.
uint64_t hash_bytes(const char *s, std::size_t n, uint64_t seed);

class string_pool {
public:
  static constexpr int shard_bits = 6;
  static constexpr uint32_t shards = uint32_t(1) << shard_bits;

  string_pool();
  string_pool(const string_pool &) = delete;
  string_pool &operator=(const string_pool &) = delete;

  uint64_t seed() const { return seed_; }

  // The number of `s`, which is added if it is new. Safe from any thread.
  // The bytes a number stands for stay where they are until the pool is
  // destroyed, so the caller may keep a pointer to them.
  uint32_t intern(std::string_view s, uint64_t hash, const char **kept);

  // Once no thread adds any more: the number of distinct values, and each
  // value with its place in 0 .. size() - 1.
  std::size_t size() const;
  // Each number's place among all values, shard by shard.
  std::vector<std::size_t> shard_starts() const;
  template <class F> void each(F &&f) const {
    std::size_t at = 0;
    for (const shard &s : shards_)
      for (const entry &e : s.entries)
        f(at++, std::string_view(e.bytes, e.size));
  }
  static uint32_t shard_of(uint32_t number) { return number & (shards - 1); }
  static uint32_t index_in_shard(uint32_t number) {
    return number >> shard_bits;
  }

  // Gives back the memory of every value.
  void release();

private:
  struct entry {
    const char *bytes;
    std::size_t size;
    uint64_t hash;
  };
  struct shard {
    std::mutex lock;
    std::vector<entry> entries;
    std::vector<uint32_t> slots; // entry + 1; 0 when free
    std::vector<std::unique_ptr<char[]>> blocks;
    char *free_at = nullptr;
    std::size_t free_left = 0;
  };

  const char *store(shard &s, std::string_view v);
  static void grow(shard &s);

  uint64_t seed_;
  std::vector<shard> shards_;
};

// A small cache in front of the pool, one per thread: recent values and
// their numbers, so that a value met again is found without a lock. Each
// hash has one place, and a newcomer takes it over.
class pool_cache {
public:
  explicit pool_cache(string_pool &pool) : pool_(pool), seed_(pool.seed()) {
    places_.resize(places);
  }

  uint32_t number(std::string_view s) {
    const uint64_t h = hash_bytes(s.data(), s.size(), seed_);
    place &at = places_[h & (places - 1)];
    if (at.bytes && at.hash == h && at.size == s.size() &&
        std::memcmp(at.bytes, s.data(), s.size()) == 0)
      return at.number;
    const char *kept = nullptr;
    const uint32_t n = pool_.intern(s, h, &kept);
    at = {kept, s.size(), h, n};
    return n;
  }

private:
  static constexpr std::size_t places = 8192;
  struct place {
    const char *bytes = nullptr;
    std::size_t size = 0;
    uint64_t hash = 0;
    uint32_t number = 0;
  };
  string_pool &pool_;
  uint64_t seed_;
  std::vector<place> places_;
};

#endif
