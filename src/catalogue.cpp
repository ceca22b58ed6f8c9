#include "catalogue.h"

#include "column_types.h"

#include <algorithm>
#include <stdexcept>

namespace quarnex {

namespace {

// Adds `pos` to the places of `name`; returns where the name first occurs.
int32_t index_name(name_list &list, std::string_view name, int32_t pos) {
  auto found = list.index.try_emplace(name, name_list::places{pos, {}});
  if (!found.second)
    found.first->second.later.push_back(pos);
  return found.first->second.first;
}

} // namespace

int32_t append(name_list &list, std::string_view name) {
  if (list.names.size() >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("more than 2147483647 tables or columns");
  if (name.size() > max_r_string)
    throw std::length_error("a table or column name is longer than R's "
                            "string limit of 2147483647 bytes");
  const int32_t pos = static_cast<int32_t>(list.names.size());
  // Room for the names searched from end to end at once: a list of them
  // would otherwise grow by four steps, each an allocation, which a small
  // text's read makes for every table in every batch.
  if (pos == 0) {
    list.names.reserve(name_list::unindexed);
    list.first_of.reserve(name_list::unindexed);
  }
  if (list.names.size() >= name_list::unindexed) {
    const int32_t first = index_name(list, name, pos);
    list.names.push_back(name);
    list.first_of.push_back(first);
    return pos;
  }
  int32_t first = pos;
  for (int32_t i = 0; i < pos; ++i) {
    if (list.names[i] == name) {
      first = i;
      break;
    }
  }
  list.names.push_back(name);
  list.first_of.push_back(first);
  if (list.names.size() == name_list::unindexed)
    for (int32_t i = 0; i <= pos; ++i)
      index_name(list, list.names[i], i);
  return pos;
}

// Records of one table mostly list their fields in the same order, so
// passing the position after the previous match usually finds the entry at
// once, without hashing.
int32_t find_position(const name_list &list, std::string_view name,
                      int32_t hint) {
  const int32_t n = static_cast<int32_t>(list.names.size());
  if (n == 0)
    return -1;
  const int32_t start = std::max(std::min(hint, n - 1), 0);
  if (list.names[start] == name)
    return start;
  if (list.names.size() < name_list::unindexed) {
    for (int32_t i = start + 1; i < n; ++i)
      if (list.names[i] == name)
        return i;
    for (int32_t i = 0; i < start; ++i)
      if (list.names[i] == name)
        return i;
    return -1;
  }
  auto found = list.index.find(name);
  if (found == list.index.end())
    return -1;
  const name_list::places &at = found->second;
  if (at.first >= start)
    return at.first;
  auto later = std::lower_bound(at.later.begin(), at.later.end(), start);
  return later != at.later.end() ? *later : at.first;
}

bool column_is_id(std::string_view name) {
  // Names too short to end in "_id" ("id", "x", the empty name of text beside
  // the fields) are ordinary character columns.
  return name.size() >= 3 && name.compare(name.size() - 3, 3, "_id") == 0;
}

std::string quoted(std::string_view s) {
  constexpr std::size_t shown = 60;
  std::string out = "'";
  out.append(s.substr(0, shown));
  if (s.size() > shown)
    out.append("...");
  return out + "'";
}

std::string_view table_catalogue::keep(std::string_view name) {
  names_.emplace_back(name);
  return names_.back();
}

void table_catalogue::seed(const catalogue_seed &seed) {
  seed_ = &seed;
  for (std::size_t t = 0; t < seed.tables.size(); ++t) {
    append(tables_, seed.tables[t]);
    rows_.push_back(0);
    columns_.emplace_back();
    column_is_id_.emplace_back();
    parts_.emplace_back();
    for (const std::string &name : seed.columns[t]) {
      append(columns_[t], name);
      column_is_id_[t].push_back(
          types_ ? types_->reads_as_id(tables_.names[t], name)
                 : quarnex::column_is_id(name));
    }
  }
}

void table_catalogue::merge(batch_records &batch) {
  for (batch_table &part : batch.tables) {
    int32_t t = find_table_(tables_, part.name);
    if (t < 0 && seed_)
      throw dump_changed("it has a table " + quoted(part.name) +
                         " that the first pass did not find");
    if (t < 0) {
      // A new table takes the batch's columns as they are: its first record
      // here is its first record in the document.
      t = append(tables_, keep(part.name));
      find_table_.previous = t;
      rows_.push_back(0);
      columns_.emplace_back();
      column_is_id_.emplace_back();
      parts_.emplace_back();
      for (std::string_view name : part.columns) {
        const int32_t j = find_position(columns_[t], name, 0);
        append(columns_[t], j < 0 ? keep(name) : columns_[t].names[j]);
      }
    } else {
      int32_t hint = 0;
      for (std::string_view name : part.columns) {
        int32_t j = find_position(columns_[t], name, hint);
        if (j < 0 && seed_)
          throw dump_changed("table " + quoted(tables_.names[t]) +
                             " has a column " + quoted(result_name(name)) +
                             " that the first pass did not find");
        if (j < 0)
          j = append(columns_[t], keep(name));
        hint = j + 1;
      }
    }
    // The batch's names go with the batch; the finder keeps the table's.
    find_table_.previous_name = tables_.names[t];

    name_list &columns = columns_[t];
    std::vector<bool> &is_id = column_is_id_[t];
    for (std::size_t j = is_id.size(); j < columns.names.size(); ++j)
      is_id.push_back(types_ ? types_->reads_as_id(tables_.names[t],
                                                   columns.names[j])
                             : quarnex::column_is_id(columns.names[j]));

    if (rows_[t] > INT_MAX - part.rows)
      throw std::length_error("table " + quoted(tables_.names[t]) +
                              " has more than 2147483647 rows");
    part.table = t;
    part.first_row = rows_[t];
    rows_[t] += part.rows;

    if (part.cells.empty() && part.kinds.empty())
      continue;
    part.column_of.resize(part.distinct.size());
    for (std::size_t d = 0; d < part.distinct.size(); ++d)
      part.column_of[d] =
          columns.first_of[find_position(columns, part.distinct[d], 0)];
    if (!part.cells.empty())
      parts_[t].push_back(&part);
  }
}

void table_catalogue::keep_only_cells(batch_records &batch) {
  std::size_t with_cells = 0;
  for (const batch_table &part : batch.tables)
    with_cells += !part.cells.empty();
  if (with_cells == batch.tables.size())
    return;
  std::vector<int32_t> moved_to(batch.tables.size(), -1);
  std::vector<batch_table> kept;
  kept.reserve(with_cells);
  for (std::size_t b = 0; b < batch.tables.size(); ++b) {
    if (batch.tables[b].cells.empty())
      continue;
    moved_to[b] = static_cast<int32_t>(kept.size());
    kept.push_back(std::move(batch.tables[b]));
  }
  batch.tables.swap(kept);
  // A table stands once in a batch, and merge() listed each that keeps
  // cells last among its parts.
  for (batch_table &part : batch.tables)
    parts_[static_cast<std::size_t>(part.table)].back() = &part;
  for (int32_t &t : batch.record_tables)
    if (t >= 0)
      t = moved_to[static_cast<std::size_t>(t)];
}

} // namespace quarnex
