/*
 * Checks that value_dictionary numbers distinct strings by arrival and that merge_dictionaries
 * joins several of them into one duplicate-free list. fill feeds generated strings to dictionaries
 * and keeps a plain vector copy as the expected answer; merge runs the merge, then collects each
 * dictionary's place table, which maps its own numbers to indexes in the merged list. The merge
 * tests follow those indexes back and compare the strings with the copy.
 */
#include "check.h"

#include "string_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace quarnex;

namespace {

// One seed for all dictionaries, so equal strings hash alike wherever they are stored.
constexpr uint64_t seed = 42;

uint32_t number_of(value_dictionary &d, const std::string &s) {
  return d.number(s, hash_bytes(s.data(), s.size(), seed));
}

// Values that share prefixes, hold zero bytes or are empty, and one longer
// than a block of the dictionary.
std::vector<std::string> values_of(int which, int count) {
  std::vector<std::string> out;
  // The generator depends only on which, so a second fill with the same arguments yields identical
  // input. Unsigned arithmetic wraps by definition.
  uint32_t x = static_cast<uint32_t>(which) * 2654435761u + 1;
  for (int i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The shift drops the low bits, which repeat with short periods in a generator modulo 2^32. At
    // most 500 distinct strings result, so thousands of draws give many duplicates within and
    // across dictionaries.
    const uint32_t pick = (x >> 8) % 500;
    if (pick == 0)
      out.emplace_back();
    else if (pick == 1)
      out.push_back(std::string("a\0b", 3));
    else
      out.push_back("v" + std::to_string(pick));
  }
  if (which == 1)
    out.push_back(std::string(3 << 20, 'z'));
  return out;
}

// The unique_ptrs keep each dictionary at a fixed address while the vector grows or moves, as
// merge hands out raw pointers.
struct filled {
  std::vector<std::unique_ptr<value_dictionary>> dictionaries;
  std::vector<std::vector<std::string>> values; // by dictionary, by number
};

filled fill(int count, int each) {
  filled f;
  for (int d = 0; d < count; ++d) {
    f.dictionaries.push_back(std::make_unique<value_dictionary>());
    f.values.emplace_back();
    for (const std::string &v : values_of(d, each)) {
      const uint32_t known = f.dictionaries.back()->size();
      const uint32_t n = number_of(*f.dictionaries.back(), v);
      // A number equal to the old size means the value is new: with 3 values known, 3 is an
      // addition and 0 to 2 are repeats. Appending first keeps at(n) in range.
      if (n == known)
        f.values.back().push_back(v);
      CHECK(n <= known);
      CHECK_EQ(f.values.back().at(n), v);
    }
  }
  return f;
}

struct merged {
  distinct_values values;
  // places[d][n] is the index in values of the string that dictionary d numbered n.
  std::vector<std::vector<uint32_t>> places;
};

merged merge(filled &f, int threads, std::size_t per_thread,
             const std::vector<std::vector<uint8_t>> *needed = nullptr) {
  std::vector<value_dictionary *> all;
  for (auto &d : f.dictionaries)
    all.push_back(d.get());
  merged m;
  int polls = 0;
  m.values = merge_dictionaries(all, threads, per_thread, [&polls] { ++polls; },
                                needed);
  // Read only after merge_dictionaries has run, since the place tables are its result.
  for (auto &d : f.dictionaries)
    m.places.push_back(d->place);
  return m;
}

std::vector<std::string> as_strings(const distinct_values &v) {
  return std::vector<std::string>(v.values.begin(), v.values.end());
}

} // namespace

TEST_CASE(dictionary_numbers_values_in_order_of_arrival) {
  value_dictionary d;
  CHECK_EQ(number_of(d, "b"), 0u);
  CHECK_EQ(number_of(d, "a"), 1u);
  CHECK_EQ(number_of(d, "b"), 0u);
  CHECK_EQ(number_of(d, ""), 2u);
  // The explicit length keeps the zero byte; without it the string would be "a", already number 1.
  CHECK_EQ(number_of(d, std::string("a\0", 2)), 3u);
  CHECK_EQ(number_of(d, "a"), 1u);
  CHECK_EQ(d.size(), 4u);
  std::vector<std::string> listed;
  d.each([&](uint64_t where, uint64_t, std::string_view v) {
    // Compared before the append, when the size of listed is still the number expected for this
    // value.
    CHECK_EQ(d.number_at(where), static_cast<uint32_t>(listed.size()));
    listed.emplace_back(v);
  });
  CHECK_EQ(listed, (std::vector<std::string>{"b", "a", "", std::string("a\0", 2)}));
}

TEST_CASE(dictionary_keeps_its_numbers_as_it_grows) {
  value_dictionary d;
  for (int i = 0; i < 200000; ++i)
    CHECK_EQ(number_of(d, std::to_string(i)), static_cast<uint32_t>(i));
  for (int i = 0; i < 200000; i += 997)
    CHECK_EQ(number_of(d, std::to_string(i)), static_cast<uint32_t>(i));
  // The second pass looked up existing strings only, so the size must not have moved.
  CHECK_EQ(d.size(), 200000u);
}

TEST_CASE(merge_places_each_value_once_whatever_the_threads) {
  filled first = fill(4, 5000);
  const merged one = merge(first, 1, 64);
  const std::vector<std::string> distinct = as_strings(one.values);
  // Every value once.
  CHECK_EQ(std::set<std::string>(distinct.begin(), distinct.end()).size(),
           distinct.size());
  CHECK(distinct.size() > 400);
  std::set<std::string> met;
  for (std::size_t d = 0; d < first.values.size(); ++d) {
    CHECK_EQ(one.places[d].size(), first.values[d].size());
    for (std::size_t n = 0; n < first.values[d].size(); ++n) {
      met.insert(first.values[d][n]);
      CHECK_EQ_IN(distinct.at(one.places[d][n]), first.values[d][n],
                  "dictionary " << d << " value " << n);
    }
  }
  // Each input value was found in the duplicate-free list, so equal sizes also rule out extra
  // entries.
  CHECK_EQ(met.size(), distinct.size());
  // The order and the places do not depend on the threads.
  for (int threads : {2, 3, 8}) {
    filled again = fill(4, 5000);
    const merged many = merge(again, threads, 64);
    CHECK_EQ_IN(as_strings(many.values), distinct, threads << " threads");
    CHECK_EQ_IN(many.places, one.places, threads << " threads");
  }
}

TEST_CASE(merge_of_one_dictionary_keeps_its_numbers) {
  filled f = fill(1, 3000);
  // An empty dictionary joins the merge without a row in f.values; it must neither shift the first
  // one's numbers nor receive places.
  f.dictionaries.push_back(std::make_unique<value_dictionary>());
  const merged m = merge(f, 4, 1);
  CHECK_EQ(as_strings(m.values), f.values[0]);
  for (std::size_t n = 0; n < f.values[0].size(); ++n)
    CHECK_EQ(m.places[0][n], static_cast<uint32_t>(n));
  CHECK(m.places[1].empty());
}

TEST_CASE(merge_lists_only_the_values_needed) {
  filled f = fill(3, 2000);
  std::vector<std::vector<uint8_t>> needed;
  std::set<std::string> kept, dropped;
  for (std::size_t d = 0; d < f.values.size(); ++d) {
    needed.emplace_back();
    // Dictionary 0 keeps numbers 0, 3, 6, dictionary 1 keeps 2, 5, 8, and so on. One string can
    // thus be needed in one dictionary and not in another, landing in both kept and dropped.
    for (std::size_t n = 0; n < f.values[d].size(); ++n)
      needed.back().push_back(static_cast<uint8_t>((n + d) % 3 == 0));
  }
  for (std::size_t d = 0; d < f.values.size(); ++d)
    for (std::size_t n = 0; n < f.values[d].size(); ++n)
      (needed[d][n] ? kept : dropped).insert(f.values[d][n]);
  const merged m = merge(f, 2, 16, &needed);
  const std::vector<std::string> distinct = as_strings(m.values);
  // Sorted to match the set's order, as the merged list is not alphabetical.
  std::vector<std::string> sorted = distinct;
  std::sort(sorted.begin(), sorted.end());
  CHECK_EQ(sorted, std::vector<std::string>(kept.begin(), kept.end()));
  CHECK(!dropped.empty());
  for (std::size_t d = 0; d < f.values.size(); ++d)
    for (std::size_t n = 0; n < f.values[d].size(); ++n) {
      // The flag counts per dictionary: an unneeded entry gets UINT32_MAX even if another
      // dictionary put the same string in the list.
      if (needed[d][n])
        CHECK_EQ(distinct.at(m.places[d][n]), f.values[d][n]);
      else
        CHECK_EQ(m.places[d][n], UINT32_MAX);
    }
}
