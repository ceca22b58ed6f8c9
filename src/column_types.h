#ifndef QUARNEX_COLUMN_TYPES_H
#define QUARNEX_COLUMN_TYPES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnex {

// The types a read is asked to give its columns, by table and by column
// name as the result names them ("index2" for "index").
enum class column_type : uint8_t {
  character,
  integer,
  real,
  logical,
  factor,
  guess,
  date,    // R's Date, from ISO 8601 dates
  datetime // R's POSIXct in UTC, from ISO 8601 dates and date-times
};

// What the first pass of a read in parts found a guessed column to be over
// the whole dump, so that every part makes it alike: a type the engine
// fills itself (`text` is character with the text "NA" as NA), or one of
// R's type.convert(), which each part's strings are then made to give.
enum class settled_type : uint8_t {
  none, // not guessed: the column is read as its type says
  logical,
  integer,
  real,
  text,
  r_double,
  r_complex,
  r_text
};

struct type_spec {
  // For the columns not named whose names do not end in "_id".
  column_type fallback = column_type::character;
  // For the columns not named whose names end in "_id", where given;
  // otherwise they are read by today's rule.
  bool id_given = false;
  column_type id_type = column_type::character;
  std::unordered_map<std::string, std::unordered_map<std::string, column_type>>
      named;
  // Columns named for every table, where the table names none of its own.
  std::unordered_map<std::string, column_type> every;
  // The texts read as missing in typed columns, and, with `na_text`, in
  // text columns too; compared byte for byte, with nothing trimmed.
  std::vector<std::string> na{"", "NA"};
  bool na_text = false;
  // Whether a cell that does not fit its column's type is NA (and
  // reported) instead of failing the read.
  bool errors_as_na = false;

  bool is_na(const char *s, std::size_t n) const {
    for (const std::string &v : na)
      if (v.size() == n && (n == 0 || v.compare(0, n, s, n) == 0))
        return true;
    return false;
  }

  // The type named for a column, if one is.
  bool named_type(std::string_view table, std::string_view column,
                  column_type &type) const;
  // Whether a field's cells are read by today's rule for "_id" columns, as
  // integers the way atoi() reads them: a column whose name ends in "_id"
  // and is given no type of its own.
  bool reads_as_id(std::string_view table, std::string_view column) const;
  // The type of a column that is not named and not read by that rule.
  column_type unnamed_type(std::string_view column) const;
  // Whether some column may fail to convert: one is given "integer",
  // "double" or "logical".
  bool may_fail() const;
  // Whether a field's column is guessed, and whether any column may be.
  bool guesses(std::string_view table, std::string_view column) const;
  bool may_guess() const;
};

// Inside the engine, the name of a column read from a record's attribute
// starts with this byte, which no element name holds, so that an attribute
// and an element of one name are two columns; the result names both alike.
constexpr char attribute_mark = '>';

// The name a column has in the result.
inline std::string_view result_name(std::string_view column) {
  if (!column.empty() && column[0] == attribute_mark)
    column.remove_prefix(1);
  return column == "index" ? std::string_view("index2") : column;
}

} // namespace quarnex

#endif
