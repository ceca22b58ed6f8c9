#include "string_pool.h"

#include "worker_threads.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#if defined(__linux__) && defined(__GLIBC__) &&                              \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
#define QUARNEX_HAS_GETRANDOM 1
#include <sys/random.h>
#endif

namespace quarnex {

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

// The merge cuts the values by the top bits of their hash; the dictionaries
// probe with the low bits, so the two do not interfere.
// Up to 256 shards, one for every `per_shard` values: a small merge makes
// few.
constexpr int most_shard_bits = 8;
constexpr std::size_t values_per_shard = 4096;

int shard_bits_for(std::size_t values, std::size_t per_shard) {
  int bits = 0;
  while (bits < most_shard_bits && (std::size_t(1) << bits) * per_shard < values)
    ++bits;
  return bits;
}

std::size_t shard_of(uint64_t hash, int bits) {
  return bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits));
}

// Copies `v` to `to`, moves `to` past it and returns the copy.
std::string_view pack(char *&to, std::string_view v) {
  if (!v.empty())
    std::memcpy(to, v.data(), v.size());
  const std::string_view copy(to, v.size());
  to += v.size();
  return copy;
}

// Eight random bytes from the system, or false. The kernel's getrandom()
// costs about a microsecond; std::random_device five times that, as it
// asks the processor what it offers on every construction, which a
// virtual machine answers slowly.
bool system_random(uint64_t &out) {
#if defined(QUARNEX_HAS_GETRANDOM)
  return getrandom(&out, sizeof out, GRND_NONBLOCK) ==
         static_cast<ssize_t>(sizeof out);
#else
  try {
    std::random_device device;
    out = (static_cast<uint64_t>(device()) << 32) ^ device();
    return true;
  } catch (...) {
    return false;
  }
#endif
}

} // namespace

uint64_t hash_bytes(const char *s, std::size_t n, uint64_t seed) {
  constexpr uint64_t k = 0x9e3779b97f4a7c15ULL;
  uint64_t h = avalanche(seed ^ n);
  while (n >= 8) {
    h = rotate((h ^ load64(s)) * k, 29) * 0xbf58476d1ce4e5b9ULL;
    s += 8;
    n -= 8;
  }
  if (n > 0)
    h = rotate((h ^ load_tail(s, n)) * k, 29) * 0xbf58476d1ce4e5b9ULL;
  return avalanche(h);
}

uint64_t fresh_seed() {
  uint64_t seed = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // Without a source of randomness, the clock alone still varies between
  // calls.
  uint64_t random = 0;
  if (system_random(random))
    seed ^= random;
  return avalanche(seed ^ reinterpret_cast<uintptr_t>(&seed));
}

uint64_t value_dictionary::add(std::string_view s, uint64_t hash) {
  if (count_ == UINT32_MAX)
    throw std::length_error("more than 4294967295 distinct values");
  constexpr std::size_t block = std::size_t(1) << block_bits;
  const std::size_t size = record_size(s.size());
  if (blocks_.empty()) {
    blocks_.emplace_back(new char[block]);
    used_.push_back(first_record);
  }
  if (size > block - std::min(block, used_.back())) {
    if (blocks_.size() >= (std::size_t(1) << (offset_bits - block_bits)))
      throw std::length_error("distinct values of more than 1 TB");
    // A value larger than a block gets a block of its own.
    blocks_.emplace_back(new char[std::max(size, block)]);
    used_.push_back(0);
  }
  const uint64_t where =
      (static_cast<uint64_t>(blocks_.size() - 1) << block_bits) | used_.back();
  char *r = blocks_.back().get() + used_.back();
  const uint32_t n = count_++;
  const uint32_t length = static_cast<uint32_t>(s.size());
  std::memcpy(r, &hash, sizeof hash);
  std::memcpy(r + 8, &n, sizeof n);
  std::memcpy(r + 12, &length, sizeof length);
  if (!s.empty())
    std::memcpy(r + header, s.data(), s.size());
  used_.back() += size;
  return where;
}

void value_dictionary::take_new(std::vector<stretch> &out) {
  for (std::size_t b = taken_block_; b < blocks_.size(); ++b) {
    const std::size_t from =
        b == taken_block_ ? taken_at_ : (b == 0 ? first_record : 0);
    if (from < used_[b])
      out.push_back({blocks_[b].get() + from, blocks_[b].get() + used_[b]});
  }
  if (!blocks_.empty()) {
    taken_block_ = blocks_.size() - 1;
    taken_at_ = used_.back();
  }
}

void value_dictionary::expect(std::size_t values) {
  if (!slots_.empty())
    return;
  std::size_t size = 16;
  while (size < 2 * values)
    size *= 2;
  slots_.assign(size, 0);
}

// Open addressing with linear probing, kept at most half full.
void value_dictionary::grow() {
  const std::size_t size = slots_.empty() ? 16 : 2 * slots_.size();
  std::vector<uint64_t> slots(size, 0);
  const std::size_t mask = size - 1;
  each([&](uint64_t where, uint64_t h, std::string_view) {
    std::size_t at = h & mask;
    while (slots[at] != 0)
      at = (at + 1) & mask;
    slots[at] = ((h >> (64 - tag_bits)) << offset_bits) | where;
  });
  slots_.swap(slots);
}

std::size_t value_dictionary::footprint() const {
  constexpr std::size_t block = std::size_t(1) << block_bits;
  std::size_t bytes = slots_.capacity() * sizeof(uint64_t) +
                      views_.capacity() * sizeof(std::string_view);
  for (std::size_t used : used_)
    bytes += std::max(used, block);
  return bytes;
}

void value_dictionary::release_index() {
  std::vector<uint64_t>().swap(slots_);
}

void value_dictionary::release() {
  release_index();
  std::vector<std::string_view>().swap(views_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  std::vector<std::size_t>().swap(used_);
}

distinct_values
merge_dictionaries(std::vector<value_dictionary *> &all, int threads,
                   std::size_t values_per_thread,
                   const std::function<void()> &between,
                   const std::vector<std::vector<uint8_t>> *needed) {
  const auto wanted = [needed](std::size_t d, uint32_t n) {
    return !needed || (*needed)[d][n] != 0;
  };
  // A lone dictionary (one thread read everything) holds each value once
  // already: its numbers are the places.
  std::size_t in_use = 0;
  for (std::size_t d = 0; d < all.size(); ++d) {
    bool any = false;
    for (uint32_t n = 0; n < all[d]->size() && !any; ++n)
      any = wanted(d, n);
    in_use += any;
  }
  if (in_use <= 1) {
    distinct_values out;
    out.bytes.resize(1);
    for (std::size_t k = 0; k < all.size(); ++k) {
      value_dictionary *d = all[k];
      if (d->size() == 0)
        continue;
      if (d->keeps_views()) {
        d->place.resize(d->size());
        for (uint32_t i = 0; i < d->size(); ++i)
          d->place[i] = i;
        out.values = d->take_views();
        out.per_cell = true;
        d->release();
        continue;
      }
      std::size_t size = 0;
      uint32_t n = 0;
      d->each([&](uint64_t, uint64_t, std::string_view v) {
        if (wanted(k, n++))
          size += v.size();
      });
      std::vector<char> &bytes = out.bytes[0];
      bytes.resize(size);
      out.values.reserve(d->size());
      if (needed)
        d->place.assign(d->size(), UINT32_MAX);
      else
        d->place.resize(d->size());
      char *to = bytes.data();
      n = 0;
      d->each([&](uint64_t, uint64_t, std::string_view v) {
        if (wanted(k, n)) {
          d->place[n] = static_cast<uint32_t>(out.values.size());
          out.values.push_back(pack(to, v));
        }
        ++n;
      });
      d->release();
    }
    return out;
  }

  for (value_dictionary *d : all)
    if (d->keeps_views())
      throw std::logic_error("internal error: a small text's values in a "
                             "merge of several dictionaries");

  // Each of the merge's steps starts its threads anew, which costs tens of
  // microseconds apiece: a thread takes a share of values only as large as
  // is worth that.
  std::size_t total = 0;
  for (value_dictionary *d : all)
    total += d->size();
  threads = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                               total / std::max<std::size_t>(
                                           values_per_thread, 1))));

  // A merge with threads for few values (the tests') cuts them finely too.
  const int shard_bits = shard_bits_for(
      total, std::max<std::size_t>(
                 1, std::min(values_per_shard, values_per_thread)));
  const std::size_t shards = std::size_t(1) << shard_bits;

  // Each dictionary's values, grouped by shard: where each is kept.
  struct grouped {
    std::vector<uint64_t> order;  // shard after shard
    std::vector<uint32_t> starts; // shards + 1
  };
  std::vector<grouped> groups(all.size());
  const auto poll = [&between] { between(); };
  parallel_for(
      threads, all.size(),
      [&](std::size_t d) {
        value_dictionary &dict = *all[d];
        dict.release_index();
        grouped &g = groups[d];
        g.starts.assign(shards + 1, 0);
        uint32_t n = 0;
        dict.each([&](uint64_t, uint64_t h, std::string_view) {
          if (wanted(d, n++))
            ++g.starts[shard_of(h, shard_bits) + 1];
        });
        for (std::size_t s = 0; s < shards; ++s)
          g.starts[s + 1] += g.starts[s];
        std::vector<uint32_t> at(g.starts.begin(), g.starts.end() - 1);
        g.order.resize(g.starts[shards]);
        n = 0;
        dict.each([&](uint64_t where, uint64_t h, std::string_view) {
          if (wanted(d, n++))
            g.order[at[shard_of(h, shard_bits)]++] = where;
        });
        if (needed)
          dict.place.assign(dict.size(), UINT32_MAX);
        else
          dict.place.resize(dict.size());
      },
      poll);

  // Each shard's distinct values; a dictionary's place is first the
  // value's number within its shard.
  std::vector<std::vector<std::string_view>> found(shards);
  parallel_for(
      threads, shards,
      [&](std::size_t s) {
        std::vector<uint64_t> hashes;
        std::vector<uint32_t> slots(16, 0);
        std::vector<std::string_view> &values = found[s];
        for (std::size_t d = 0; d < all.size(); ++d) {
          const value_dictionary &dict = *all[d];
          const grouped &g = groups[d];
          for (uint32_t k = g.starts[s]; k < g.starts[s + 1]; ++k) {
            const uint64_t e_hash = dict.hash_at(g.order[k]);
            const std::string_view e_value = dict.value_at(g.order[k]);
            if (2 * (values.size() + 1) > slots.size()) {
              std::vector<uint32_t> bigger(2 * slots.size(), 0);
              const std::size_t mask = bigger.size() - 1;
              for (std::size_t i = 0; i < values.size(); ++i) {
                std::size_t at = hashes[i] & mask;
                while (bigger[at] != 0)
                  at = (at + 1) & mask;
                bigger[at] = static_cast<uint32_t>(i + 1);
              }
              slots.swap(bigger);
            }
            const std::size_t mask = slots.size() - 1;
            std::size_t at = e_hash & mask;
            for (; slots[at] != 0; at = (at + 1) & mask) {
              const uint32_t i = slots[at] - 1;
              if (hashes[i] == e_hash && values[i] == e_value)
                break;
            }
            if (slots[at] == 0) {
              values.push_back(e_value);
              hashes.push_back(e_hash);
              slots[at] = static_cast<uint32_t>(values.size());
            }
            all[d]->place[dict.number_at(g.order[k])] = slots[at] - 1;
          }
        }
      },
      poll);

  std::vector<std::size_t> base(shards + 1, 0);
  for (std::size_t s = 0; s < shards; ++s)
    base[s + 1] = base[s] + found[s].size();
  if (base[shards] > UINT32_MAX)
    throw std::length_error("a document with more than 4294967295 distinct "
                            "values");
  parallel_for(
      threads, all.size(),
      [&](std::size_t d) {
        value_dictionary &dict = *all[d];
        const grouped &g = groups[d];
        for (std::size_t s = 0; s < shards; ++s)
          for (uint32_t k = g.starts[s]; k < g.starts[s + 1]; ++k)
            dict.place[dict.number_at(g.order[k])] +=
                static_cast<uint32_t>(base[s]);
      },
      poll);

  // The values move out of the dictionaries, so that R reads them in one
  // sweep, and the dictionaries' memory goes before R's strings come.
  distinct_values out;
  out.threads = threads;
  out.bytes.resize(shards);
  parallel_for(
      threads, shards,
      [&](std::size_t s) {
        std::size_t size = 0;
        for (std::string_view v : found[s])
          size += v.size();
        std::vector<char> &bytes = out.bytes[s];
        bytes.resize(size);
        char *to = bytes.data();
        for (std::string_view &v : found[s])
          v = pack(to, v);
      },
      poll);
  parallel_for(
      threads, all.size(), [&](std::size_t d) { all[d]->release(); },
      poll);
  out.values.reserve(base[shards]);
  for (auto &values : found)
    out.values.insert(out.values.end(), values.begin(), values.end());
  return out;
}

} // namespace quarnex
