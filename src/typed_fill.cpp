/*
 * Decides how each column is made and writes the batches' cells into the columns, one row segment
 * or one factor at a time. guessed_as(), known_made_as() and needed_kind() turn types and kinds
 * into decisions before the fill. mark_needed() must run while cells still hold dictionary
 * numbers, because fill_segment() overwrites those of string columns with places and may free
 * them. Segments write separate rows, so they can be filled in parallel, while fill_factor() walks
 * its table's segments in order because its levels depend on it.
 */
#include "typed_fill.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarnex {

namespace {

// Each of the table's columns, the part's distinct column of it or -1.
void distinct_columns(const batch_table &part, std::size_t n_columns,
                      std::vector<int32_t> &of) {
  of.assign(n_columns, -1);
  for (std::size_t d = 0; d < part.column_of.size(); ++d)
    of[static_cast<std::size_t>(part.column_of[d])] = static_cast<int32_t>(d);
}

constexpr uint16_t reads_as_na = kind::blank | kind::na_text;

// Turns dictionary numbers into values, with `na` for cells left out, texts read as missing and,
// where `need` is not 0, values lacking that bit. The test for a negative cell has to come first,
// since the cell is then used as an index into `flags`.
template <class T, class F>
void fill_values(T *out, const int32_t *cells, std::size_t n, T na,
                 const uint16_t *flags, uint16_t need, F value) {
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t v = cells[i];
    out[i] = v < 0 || (flags[v] & reads_as_na) || (need && !(flags[v] & need))
                 ? na
                 : value(v);
  }
}

// A guessed column's cells that its batch held as numbers (NA for those
// read as missing) or logicals, made as `column.how` is.
void fill_guessed(const typed_column &column, const batch_table &part,
                  std::size_t d, int32_t first_row, const fill_inputs &in) {
  const std::size_t rows = static_cast<std::size_t>(part.rows);
  const uint8_t *forms = part.guessed_forms.data() + part.guessed_at(d, 0);
  if (column.how == made_as::real) {
    double *out = static_cast<double *>(column.data) + first_row;
    for (std::size_t i = 0; i < rows; ++i) {
      // A value read as missing is held here as a NaN. R tells its NA from other NaNs by their
      // bits, so `in.na_real` is written instead of passing the NaN on.
      const double x = part.guessed_number(d, i);
      out[i] = forms[i] == guessed_form::left_out || std::isnan(x) ? in.na_real
                                                                   : x;
    }
    return;
  }
  // number_guessed() has already moved columns made in other ways back to dictionary numbers, so
  // arriving here with one means that step was not run or disagreed about `how`.
  if (column.how != made_as::integer && column.how != made_as::logical)
    throw std::logic_error("internal error: a guessed column held as "
                           "numbers is made of strings");
  int *out = static_cast<int *>(column.data) + first_row;
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = part.guessed_number(d, i);
    // The NaN test also guards the cast, as converting a NaN to int is undefined.
    out[i] = forms[i] == guessed_form::left_out || std::isnan(x)
                 ? in.na_integer
                 : static_cast<int>(x);
  }
}

} // namespace

made_as guessed_as(uint16_t all, uint16_t any) {
  // A value only R can type makes the column R's to type, unless another
  // value in it is no number: then nothing but text takes them all, as no
  // text that is not a double is complex.
  if ((any & kind::ask_kind) && (all & kind::real))
    return made_as::by_r;
  if (any & kind::ask_kind)
    return made_as::character_na;
  // The narrowest type is tried first: with both the integer and real bits left in `all` the
  // column is integer, and once a single value without the integer bit has cleared it, real.
  if (all & kind::logical)
    return made_as::logical;
  if (all & kind::integer)
    return made_as::integer;
  if (all & kind::real)
    return made_as::real;
  return made_as::character_na;
}

bool known_made_as(column_type type, settled_type settled, bool na_text,
                   made_as &how) {
  // What a first pass settled goes before the column's own type, so that each part of a dump gets
  // the same types.
  switch (settled) {
  case settled_type::none:
    break;
  case settled_type::logical:
    how = made_as::logical;
    return true;
  case settled_type::integer:
    how = made_as::integer;
    return true;
  case settled_type::real:
    how = made_as::real;
    return true;
  case settled_type::text:
    how = made_as::character_na;
    return true;
  // All three are read as strings first. Which of them it was stays in typed_column::settled, from
  // which typed_by_r() picks the extra value it gives type.convert().
  case settled_type::r_double:
  case settled_type::r_complex:
  case settled_type::r_text:
    how = made_as::by_r;
    return true;
  }
  switch (type) {
  case column_type::character:
    how = na_text ? made_as::character_na : made_as::character;
    return true;
  case column_type::date:
    how = made_as::date;
    return true;
  case column_type::datetime:
    how = made_as::datetime;
    return true;
  case column_type::factor:
    how = made_as::factor;
    return true;
  case column_type::integer:
    how = made_as::integer;
    return true;
  case column_type::real:
    how = made_as::real;
    return true;
  case column_type::logical:
    how = made_as::logical;
    return true;
  case column_type::guess:
    break;
  }
  // `how` is left unset here, so the caller has to decide from the kinds instead, as decide() does
  // with guessed_as().
  return false;
}

uint16_t needed_kind(column_type type, settled_type settled) {
  switch (settled) {
  case settled_type::none:
    break;
  case settled_type::logical:
    return kind::logical;
  case settled_type::integer:
    return kind::integer;
  case settled_type::real:
    return kind::real;
  // Strings can hold any text, so a column settled as text or left to R has nothing that could
  // fail.
  default:
    return 0;
  }
  switch (type) {
  case column_type::integer:
    // The bits for a requested type differ from those for a guess: ask_r() in typed_tables.cpp
    // sets `whole` and `number` from R's answer, so a value that R reads as 16 fits an integer
    // column.
    return kind::whole;
  case column_type::real:
    return kind::number;
  case column_type::logical:
    return kind::truth;
  case column_type::date:
    return kind::date;
  case column_type::datetime:
    return kind::datetime;
  default:
    return 0;
  }
}

parsed_as parsed_for(made_as how) {
  switch (how) {
  case made_as::integer:
    return parsed_as::integer;
  case made_as::logical:
    return parsed_as::logical;
  case made_as::real:
    return parsed_as::real;
  case made_as::date:
    return parsed_as::date;
  case made_as::datetime:
    return parsed_as::datetime;
  default:
    return parsed_as::none;
  }
}

int32_t distinct_of(const batch_table &part, std::size_t column) {
  for (std::size_t d = 0; d < part.column_of.size(); ++d)
    if (part.column_of[d] == static_cast<int32_t>(column))
      return static_cast<int32_t>(d);
  return -1;
}

// Writes only elements first_row to first_row + rows - 1 of each column: with first_row 100 and 50
// rows, 100 to 149. `scratch` maps table columns to the part's distinct columns and must not be
// shared between threads running at once.
void fill_segment(typed_table &table, row_segment &segment,
                  const fill_inputs &in, std::vector<int32_t> &scratch) {
  batch_table *part = segment.part;
  const std::size_t rows = static_cast<std::size_t>(segment.rows);
  const std::size_t n_columns = table.columns.size();
  const value_kinds *kinds = nullptr;
  const uint32_t *place = nullptr;
  if (part) {
    distinct_columns(*part, n_columns, scratch);
    kinds = &in.kinds_of(*part);
    place = part->dictionary->place.data();
  } else {
    // Without a batch every column counts as left out, so the null `flags` and `numbers` below are
    // never read.
    scratch.assign(n_columns, -1);
  }
  const uint16_t *flags = kinds ? kinds->flags.data() : nullptr;
  const double *numbers = kinds ? kinds->numbers.data() : nullptr;
  for (std::size_t j = 0; j < n_columns; ++j) {
    typed_column &column = table.columns[j];
    const int32_t d = scratch[j];
    int32_t *cells =
        d >= 0 ? part->cells.data() + static_cast<std::size_t>(d) * rows
               : nullptr;
    // Columns made of strings have no data here.
    int *ints = column.data
                    ? static_cast<int *>(column.data) + segment.first_row
                    : nullptr;
    // Parsed cells already hold final values, not dictionary numbers, so they are copied without
    // looking at flags and must not reach the switch.
    if (d >= 0 && part->is_parsed(static_cast<std::size_t>(d))) {
      if (parsed_for(column.how) != part->parsed[d])
        throw std::logic_error("internal error: a batch parsed a column as "
                               "another type than its table's");
      if (part->real_of[d] >= 0) {
        // The offset is taken again on a double pointer, as `ints` advances by the size of an int.
        double *out = static_cast<double *>(column.data) + segment.first_row;
        for (std::size_t i = 0; i < rows; ++i)
          out[i] = part->real(static_cast<std::size_t>(d), i);
      } else {
        std::copy_n(cells, rows, ints);
      }
      continue;
    }
    if (d >= 0 && part->is_guessed(static_cast<std::size_t>(d))) {
      fill_guessed(column, *part, static_cast<std::size_t>(d),
                   segment.first_row, in);
      continue;
    }
    switch (column.how) {
    case made_as::id:
      if (!cells) {
        std::fill_n(ints, rows, in.id_left_out);
        break;
      }
      // These cells are the integers themselves, so only the absent marker is replaced and no
      // dictionary is involved.
      for (std::size_t i = 0; i < rows; ++i)
        ints[i] = cells[i] == absent_id ? in.id_left_out : cells[i];
      break;
    case made_as::integer:
      if (!cells) {
        std::fill_n(ints, rows, in.na_integer);
        break;
      }
      // `column.need` is nonzero only where make_typed_tables() reports misfits instead of raising
      // an error; such cells become NA here.
      fill_values(ints, cells, rows, in.na_integer, flags, column.need,
                  [numbers](int32_t v) { return static_cast<int>(numbers[v]); });
      break;
    case made_as::logical:
      if (!cells) {
        std::fill_n(ints, rows, in.na_integer);
        break;
      }
      // R stores a missing logical as the same int as a missing integer, hence `na_integer`.
      fill_values(ints, cells, rows, in.na_integer, flags, column.need,
                  [flags](int32_t v) {
                    return (flags[v] & kind::is_true) ? 1 : 0;
                  });
      break;
    case made_as::real: {
      double *out = static_cast<double *>(column.data) + segment.first_row;
      if (!cells) {
        std::fill_n(out, rows, in.na_real);
        break;
      }
      fill_values(out, cells, rows, in.na_real, flags, column.need,
                  [numbers](int32_t v) { return numbers[v]; });
      break;
    }
    case made_as::date:
    case made_as::datetime: {
      double *out = static_cast<double *>(column.data) + segment.first_row;
      if (!cells) {
        std::fill_n(out, rows, in.na_real);
        break;
      }
      if (column.how == made_as::date) {
        fill_values(out, cells, rows, in.na_real, flags, column.need,
                    [numbers](int32_t v) { return numbers[v]; });
        break;
      }
      fill_values(out, cells, rows, in.na_real, flags, column.need,
                  [numbers, flags](int32_t v) {
                    // A value written as a date alone counts days, while the column counts
                    // seconds: day 2 becomes 172800, midnight UTC.
                    return (flags[v] & kind::date) ? numbers[v] * 86400
                                                   : numbers[v];
                  });
      break;
    }
    case made_as::character:
    case made_as::character_na:
    case made_as::by_r: {
      // Untranslated cells keep their dictionary numbers, and fill_strings() looks up their places
      // itself.
      if (!cells || !in.translated)
        break;
      const bool na_text = column.how == made_as::character_na;
      for (std::size_t i = 0; i < rows; ++i) {
        // A cell left out stays negative, and read as unsigned it is cell_left_out.
        if (cells[i] < 0)
          continue;
        // The place replaces the dictionary number in the same cell, so a segment may be
        // translated only once: a second run would use places as indexes into `place`.
        uint32_t at = place[cells[i]];
        if (na_text && in.na_at[at])
          at = cell_na;
        cells[i] = static_cast<int32_t>(at);
      }
      break;
    }
    // fill_factor() does these as tasks of their own, reading the untouched dictionary numbers.
    case made_as::factor:
      break;
    }
  }
  if (part) {
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint32_t>().swap(part->real_highs);
    std::vector<uint32_t>().swap(part->guessed_highs);
    std::vector<uint8_t>().swap(part->guessed_forms);
    std::vector<std::string>().swap(part->guessed_texts);
  }
  // On one thread the calling thread stores the strings at once, and frees
  // the cells itself.
  if (!part || table.has_factor || !in.translated)
    return;
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n_columns; ++j)
    kept += scratch[j] >= 0 && made_of_strings(table.columns[j].how);
  segment.strings.resize(kept * rows);
  uint32_t *to = segment.strings.data();
  for (std::size_t j = 0; j < n_columns; ++j) {
    // fill_strings() finds a column's block by counting the columns that pass this same test in
    // this same order, so both must change together. With 100 rows, the second such column starts
    // at entry 100.
    if (scratch[j] < 0 || !made_of_strings(table.columns[j].how))
      continue;
    const int32_t *cells =
        part->cells.data() + static_cast<std::size_t>(scratch[j]) * rows;
    for (std::size_t i = 0; i < rows; ++i)
      to[i] = static_cast<uint32_t>(cells[i]);
    to += rows;
  }
  // From here on the strings exist only in `segment.strings`, and `compacted` tells fill_strings()
  // to read them there.
  std::vector<int32_t>().swap(part->cells);
  segment.compacted = true;
}

void fill_factor(typed_table &table, std::size_t column, const fill_inputs &in,
                 std::vector<uint32_t> &level_of) {
  typed_column &c = table.columns[column];
  int *codes = static_cast<int *>(c.data);
  c.levels.clear();
  // Gives a value its level on first sight and returns R's code, which counts from 1. Places 7, 3,
  // 7 give levels {7, 3} and codes 1, 2, 1.
  const auto code_of = [&](uint32_t key) {
    uint32_t &level = level_of[key];
    if (level == UINT32_MAX) {
      level = static_cast<uint32_t>(c.levels.size());
      c.levels.push_back(key);
    }
    return static_cast<int>(level) + 1;
  };
  // A cell left out is NA, or "" under "fill", which the value "" shares
  // its level with.
  const auto left_out = [&] {
    // `empty_place` is n_values when no value is "", which is why `level_of` has one entry more
    // than there are values.
    return in.missing_na || in.empty_na ? in.na_integer
                                        : code_of(in.empty_place);
  };
  for (const row_segment &segment : table.segments) {
    int *out = codes + segment.first_row;
    const std::size_t rows = static_cast<std::size_t>(segment.rows);
    const int32_t d = segment.part ? distinct_of(*segment.part, column) : -1;
    if (d < 0) {
      // left_out() may add a level for "", so it must not be called for a segment without rows.
      if (rows > 0)
        std::fill_n(out, rows, left_out());
      continue;
    }
    const batch_table &part = *segment.part;
    const int32_t *cells =
        part.cells.data() + static_cast<std::size_t>(d) * rows;
    const uint16_t *flags = in.kinds_of(part).flags.data();
    const uint32_t *place = part.dictionary->place.data();
    for (std::size_t i = 0; i < rows; ++i) {
      // A text read as missing is caught before code_of() sees it, so it never becomes a level.
      const int32_t v = cells[i];
      if (v < 0)
        out[i] = left_out();
      else if (flags[v] & kind::na_text)
        out[i] = in.na_integer;
      else
        out[i] = code_of(place[v]);
    }
  }
  // Only the entries used are reset, which costs as much as there are levels, not values, and
  // leaves the scratch ready for the thread's next factor.
  for (uint32_t key : c.levels)
    level_of[key] = UINT32_MAX;
}

void mark_needed(const std::vector<typed_table> &tables, std::size_t d,
                 const fill_inputs &in, std::vector<uint8_t> &needed) {
  std::vector<int32_t> of;
  for (const typed_table &table : tables) {
    for (const row_segment &segment : table.segments) {
      const batch_table *part = segment.part;
      // Each call handles one dictionary and writes only that dictionary's flags, so calls for
      // different dictionaries can run at the same time.
      if (!part || in.dictionary_of.at(part->dictionary) != d)
        continue;
      const std::size_t rows = static_cast<std::size_t>(part->rows);
      distinct_columns(*part, table.columns.size(), of);
      for (std::size_t j = 0; j < table.columns.size(); ++j) {
        const made_as how = table.columns[j].how;
        // Cells of other columns may be parsed numbers instead of dictionary numbers and must not
        // be used as indexes into `needed`.
        if (of[j] < 0 || !(made_of_strings(how) || how == made_as::factor))
          continue;
        const int32_t *cells =
            part->cells.data() + static_cast<std::size_t>(of[j]) * rows;
        for (std::size_t i = 0; i < rows; ++i)
          if (cells[i] >= 0)
            needed[static_cast<std::size_t>(cells[i])] = 1;
      }
    }
  }
}

} // namespace quarnex
