#include "string_pool.h"

#include <chrono>
#include <random>
#include <stdexcept>

namespace {

uint64_t load64(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load_tail(const char *p, std::size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// A final mix that spreads every input bit over every output bit.
uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t fresh_seed() {
  uint64_t seed = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No source of randomness: the clock alone still varies between calls.
  }
  return avalanche(seed ^ reinterpret_cast<uintptr_t>(&seed));
}

// Blocks in which a shard keeps its values; a value larger than this gets a
// block of its own.
constexpr std::size_t block_size = 64 * 1024;

} // namespace

uint64_t hash_bytes(const char *s, std::size_t n, uint64_t seed) {
  constexpr uint64_t k1 = 0x9e3779b97f4a7c15ULL, k2 = 0xbf58476d1ce4e5b9ULL;
  uint64_t a = seed ^ (n * k1), b = rotate(seed, 29) ^ k2;
  while (n >= 16) {
    a = rotate((a ^ load64(s)) * k1, 31);
    b = rotate((b ^ load64(s + 8)) * k2, 27);
    s += 16;
    n -= 16;
  }
  if (n >= 8) {
    a = rotate((a ^ load64(s)) * k1, 31);
    s += 8;
    n -= 8;
  }
  if (n > 0)
    b = rotate((b ^ load_tail(s, n)) * k2, 27);
  return avalanche(a ^ rotate(b, 17));
}

string_pool::string_pool() : seed_(fresh_seed()), shards_(shards) {}

const char *string_pool::store(shard &s, std::string_view v) {
  if (v.empty())
    return "";
  if (v.size() > block_size / 4) {
    s.blocks.emplace_back(new char[v.size()]);
    std::memcpy(s.blocks.back().get(), v.data(), v.size());
    return s.blocks.back().get();
  }
  if (v.size() > s.free_left) {
    s.blocks.emplace_back(new char[block_size]);
    s.free_at = s.blocks.back().get();
    s.free_left = block_size;
  }
  char *at = s.free_at;
  std::memcpy(at, v.data(), v.size());
  s.free_at += v.size();
  s.free_left -= v.size();
  return at;
}

// Open addressing with linear probing, kept at most half full.
void string_pool::grow(shard &s) {
  const std::size_t size = s.slots.empty() ? 1024 : 2 * s.slots.size();
  std::vector<uint32_t> slots(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    std::size_t at = (s.entries[i].hash >> shard_bits) & mask;
    while (slots[at] != 0)
      at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  s.slots.swap(slots);
}

uint32_t string_pool::intern(std::string_view v, uint64_t hash,
                             const char **kept) {
  shard &s = shards_[hash >> (64 - shard_bits)];
  std::lock_guard<std::mutex> guard(s.lock);
  if (2 * (s.entries.size() + 1) > s.slots.size())
    grow(s);
  const std::size_t mask = s.slots.size() - 1;
  std::size_t at = (hash >> shard_bits) & mask;
  for (; s.slots[at] != 0; at = (at + 1) & mask) {
    const entry &e = s.entries[s.slots[at] - 1];
    if (e.hash == hash && e.size == v.size() &&
        std::memcmp(e.bytes, v.data(), v.size()) == 0) {
      *kept = e.bytes;
      return (static_cast<uint32_t>(s.slots[at] - 1) << shard_bits) |
             static_cast<uint32_t>(&s - shards_.data());
    }
  }
  // A number keeps shard_bits for its shard and the rest for its place.
  if (s.entries.size() >= (std::size_t(1) << (32 - shard_bits)))
    throw std::length_error("a document with more than 2^32 distinct values");
  const char *bytes = store(s, v);
  s.entries.push_back({bytes, v.size(), hash});
  s.slots[at] = static_cast<uint32_t>(s.entries.size());
  *kept = bytes;
  return (static_cast<uint32_t>(s.entries.size() - 1) << shard_bits) |
         static_cast<uint32_t>(&s - shards_.data());
}

std::size_t string_pool::size() const {
  std::size_t n = 0;
  for (const shard &s : shards_)
    n += s.entries.size();
  return n;
}

std::vector<std::size_t> string_pool::shard_starts() const {
  std::vector<std::size_t> starts(shards);
  std::size_t at = 0;
  for (uint32_t i = 0; i < shards; ++i) {
    starts[i] = at;
    at += shards_[i].entries.size();
  }
  return starts;
}

void string_pool::release() {
  for (shard &s : shards_) {
    std::vector<entry>().swap(s.entries);
    std::vector<uint32_t>().swap(s.slots);
    std::vector<std::unique_ptr<char[]>>().swap(s.blocks);
    s.free_at = nullptr;
    s.free_left = 0;
  }
}
