/*
 * Decides which type a column is read as, and tells whether a spec's types could fail to convert
 * or need guessing. A type named for the column's own table wins over one named for every table;
 * the "_id" rule and the fallback come after both. Names are looked up as the result spells them,
 * but column_is_id() is given the column's name as it came.
 */
#include "column_types.h"

#include "catalogue.h"

namespace quarnex {

namespace {

bool can_fail(column_type type) {
  return type == column_type::integer || type == column_type::real ||
         type == column_type::logical || type == column_type::date ||
         type == column_type::datetime;
}

} // namespace

bool type_spec::named_type(std::string_view table, std::string_view column,
                           column_type &type) const {
  // Both "index" and ">index" become "index2" here, so one entry serves the element and the
  // attribute.
  const std::string name(result_name(column));
  const auto t = named.find(std::string(table));
  if (t != named.end()) {
    const auto c = t->second.find(name);
    if (c != t->second.end()) {
      type = c->second;
      return true;
    }
  }
  const auto c = every.find(name);
  if (c == every.end())
    return false;
  type = c->second;
  return true;
}

bool type_spec::reads_as_id(std::string_view table,
                            std::string_view column) const {
  column_type type;
  return !id_given && column_is_id(column) &&
         !named_type(table, column, type);
}

column_type type_spec::unnamed_type(std::string_view column) const {
  return id_given && column_is_id(column) ? id_type : fallback;
}

// Goes by the spec alone, not by the columns a text holds, so true means possible, not certain.
bool type_spec::may_fail() const {
  if (can_fail(fallback) || (id_given && can_fail(id_type)))
    return true;
  for (const auto &table : named)
    for (const auto &column : table.second)
      if (can_fail(column.second))
        return true;
  for (const auto &column : every)
    if (can_fail(column.second))
      return true;
  return false;
}

bool type_spec::guesses(std::string_view table, std::string_view column) const {
  column_type type;
  if (named_type(table, column, type))
    return type == column_type::guess;
  // Without id_given such a column is read as integers, so a fallback of guess does not reach it.
  if (column_is_id(column))
    return id_given && id_type == column_type::guess;
  return fallback == column_type::guess;
}

bool type_spec::may_guess() const {
  if (fallback == column_type::guess ||
      (id_given && id_type == column_type::guess))
    return true;
  for (const auto &table : named)
    for (const auto &column : table.second)
      if (column.second == column_type::guess)
        return true;
  for (const auto &column : every)
    if (column.second == column_type::guess)
      return true;
  return false;
}

} // namespace quarnex
