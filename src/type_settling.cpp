/*
 * Narrows down, batch by batch, what a column's values can all be read as, then names one type for
 * each guessed column. add() gathers the kinds and sets aside the values only R can type; ask_r()
 * hands those over, column by column, when they reach a size limit or when settled() starts.
 * settled() then weighs kinds and R's answers in settle_guess().
 */
#include "type_settling.h"

#include "typed_fill.h"
#include "value_kinds.h"

#include <algorithm>

namespace quarnex {

namespace {

// The values held for R before it is asked about them: few columns hold
// any (Inf, NaN, hexadecimal and complex numbers), and asking about a
// column's values costs R about what making them as strings does.
constexpr std::size_t most_held_bytes = 16 * 1024 * 1024;

} // namespace

void guess_settler::add(const batch_records &batch,
                        const table_catalogue &catalogue) {
  all_.resize(catalogue.size());
  any_.resize(catalogue.size());
  by_r_.resize(catalogue.size());
  for (const batch_table &part : batch.tables) {
    if (part.kinds.empty())
      continue;
    const std::size_t t = static_cast<std::size_t>(part.table);
    const std::size_t n = catalogue.columns(t).names.size();
    // New columns start at the neutral values of the AND and the OR; columns sized by an earlier
    // batch keep what they have gathered.
    all_[t].resize(n, kind::reads);
    any_[t].resize(n, 0);
    by_r_[t].resize(n, settled_type::none);
    for (std::size_t d = 0; d < part.kinds.size(); ++d) {
      const std::size_t j = static_cast<std::size_t>(part.column_of[d]);
      all_[t][j] &= part.kinds[d] & kind::reads;
      any_[t][j] |= part.kinds[d] & kind::asks;
    }
  }
  for (const asked_value &v : batch.asked) {
    const batch_table &part = batch.tables[static_cast<std::size_t>(v.table)];
    // Table 3, column 5 becomes 3 << 32 | 5, which ask_r() splits again to find the column's entry
    // in by_r_.
    const uint64_t key =
        static_cast<uint64_t>(part.table) << 32 |
        static_cast<uint32_t>(
            part.column_of[static_cast<std::size_t>(v.distinct)]);
    // A text already held is not inserted again, so repeats bring the limit no nearer.
    if (held_[key].emplace(batch.asked_bytes, v.from, v.size).second)
      held_bytes_ += v.size + sizeof(std::string);
  }
  if (held_bytes_ >= most_held_bytes)
    ask_r();
}

void guess_settler::ask_r() {
  std::vector<std::string> values;
  for (auto &column : held_) {
    settled_type &by_r = by_r_[column.first >> 32][column.first & 0xFFFFFFFF];
    values.assign(column.second.begin(), column.second.end());
    column.second.clear();
    // Once a column is r_text no later answer can change it, so R is not called. The std::max
    // relies on settled_type listing r_double, r_complex and r_text in that order.
    if (values.empty() || by_r == settled_type::r_text)
      continue;
    by_r = std::max(by_r, r_type_(values));
  }
  held_.clear();
  held_bytes_ = 0;
}

std::vector<std::vector<settled_type>>
guess_settler::settled(const table_catalogue &catalogue,
                       const type_spec &spec) {
  ask_r();
  std::vector<std::vector<settled_type>> out(catalogue.size());
  for (std::size_t t = 0; t < catalogue.size(); ++t) {
    const std::string_view table = catalogue.tables().names[t];
    const name_list &columns = catalogue.columns(t);
    out[t].assign(columns.names.size(), settled_type::none);
    for (std::size_t j = 0; j < columns.names.size(); ++j) {
      if (!spec.guesses(table, columns.names[j]))
        continue;
      // A column without an entry gets what combining no values at all would give.
      const bool seen = t < all_.size() && j < all_[t].size();
      const uint16_t all = seen ? all_[t][j] : kind::reads;
      const uint16_t any = seen ? any_[t][j] : 0;
      out[t][j] = settle_guess(
          all, any, seen ? by_r_[t][j] : settled_type::none);
    }
  }
  return out;
}

settled_type settle_guess(uint16_t all, uint16_t any, settled_type by_r) {
  switch (guessed_as(all, any)) {
  case made_as::logical:
    return settled_type::logical;
  case made_as::integer:
    return settled_type::integer;
  case made_as::real:
    return settled_type::real;
  case made_as::by_r:
    // Every value reads as a double but those R was asked about, so what R
    // made of those decides.
    return std::max(settled_type::r_double, by_r);
  default:
    return settled_type::text;
  }
}

} // namespace quarnex
