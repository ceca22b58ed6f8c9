#include "typed_tables.h"

#include "interrupts.h"
#include "r_objects.h"
#include "r_tables.h"
#include "r_unwind.h"
#include "typed_fill.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace quarnex {

namespace {

// What a column was asked to be, what a first pass settled it as, and what
// its values can be.
struct column_plan {
  column_type type = column_type::character;
  settled_type settled = settled_type::none;
  bool id = false; // today's rule for "_id" columns
  bool na_text = false; // a text column that reads the texts missing as NA
  uint16_t all = kind::reads;
  uint16_t any = 0;
};

made_as decide(const column_plan &plan) {
  if (plan.id)
    return made_as::id;
  made_as how;
  if (known_made_as(plan.type, plan.settled, plan.na_text, how))
    return how;
  return guessed_as(plan.all, plan.any);
}

// The kind bit a value needs to be read as a type that can fail, or 0.
uint16_t required(const column_plan &plan) {
  return plan.id ? 0 : needed_kind(plan.type, plan.settled);
}

struct planned_table {
  std::size_t table;
  std::vector<column_plan> plans;
};

// Combines the kinds the batches found for each column.
void combine_parts(const table_catalogue &catalogue, planned_table &p) {
  for (const batch_table *part : catalogue.parts(p.table)) {
    for (std::size_t d = 0; d < part->column_of.size(); ++d) {
      if (part->distinct_is_id[d])
        continue;
      column_plan &plan = p.plans[static_cast<std::size_t>(part->column_of[d])];
      plan.all &= part->kinds[d] & kind::reads;
      plan.any |= part->kinds[d] & kind::asks;
    }
  }
}

// The same from the cells, for the columns that hold values R has read
// since.
void combine_cells_again(const table_catalogue &catalogue, planned_table &p,
                         const fill_inputs &in) {
  std::vector<bool> again(p.plans.size());
  for (std::size_t j = 0; j < p.plans.size(); ++j) {
    column_plan &plan = p.plans[j];
    again[j] = (plan.any & kind::asks) != 0;
    if (again[j]) {
      plan.all = kind::reads;
      plan.any = 0;
    }
  }
  for (const batch_table *part : catalogue.parts(p.table)) {
    const std::size_t rows = static_cast<std::size_t>(part->rows);
    for (std::size_t d = 0; d < part->column_of.size(); ++d) {
      const std::size_t j = static_cast<std::size_t>(part->column_of[d]);
      if (part->distinct_is_id[d] || !again[j])
        continue;
      uint16_t all = kind::reads, any = 0;
      if (part->is_guessed(d)) {
        all = any = part->kinds[d];
      } else if (part->is_parsed(d)) {
        all = any = part->plain_kinds[d];
        for (const parsed_cell &c : part->for_r) {
          if (c.distinct != static_cast<int32_t>(d))
            continue;
          all &= c.flags;
          any |= c.flags;
        }
      } else {
        combine_cells(part->cells.data() + d * rows, rows,
                      in.kinds_of(*part).flags.data(), all, any);
      }
      p.plans[j].all &= all & kind::reads;
      p.plans[j].any |= any & kind::asks;
    }
  }
}

// The text of a guessed cell held as a number, from how it is written;
// `kept` is where its column's next text kept is.
std::string_view guessed_text(const batch_table &part, std::size_t d,
                              std::size_t row, std::size_t &kept,
                              std::string &scratch) {
  using namespace guessed_form;
  const uint8_t form = part.guessed_forms[part.guessed_at(d, row)];
  switch (form) {
  case empty:
    return "";
  case na:
    return "NA";
  case true_word:
    return "TRUE";
  case true_letter:
    return "T";
  case false_word:
    return "FALSE";
  case false_letter:
    return "F";
  case guessed_form::kept:
    return kept_text(
        part.guessed_texts[static_cast<std::size_t>(part.guessed_of[d])],
        kept);
  default:
    break;
  }
  if (form > most_places)
    throw std::logic_error("internal error: a guessed cell written no known "
                           "way");
  const double x = part.guessed_number(d, row);
  long double scale = 1;
  for (uint8_t i = 0; i < form; ++i)
    scale *= 10;
  const uint64_t m = static_cast<uint64_t>(
      std::llround(std::fabs(static_cast<long double>(x)) * scale));
  std::string digits = std::to_string(m);
  if (digits.size() <= form)
    digits.insert(0, form + 1 - digits.size(), '0');
  scratch.clear();
  if (std::signbit(x))
    scratch.push_back('-');
  scratch.append(digits, 0, digits.size() - form);
  if (form > 0) {
    scratch.push_back('.');
    scratch.append(digits, digits.size() - form, form);
  }
  return scratch;
}

// The values of guessed columns that a batch held as numbers, where the
// column is made of strings after all, or where the batch held logicals and
// the column is made of numbers: they go to the dictionary of the batch's
// thread, numbered as the batch would have numbered them, with their kinds.
void number_guessed(typed_sources &from,
                    const std::vector<planned_table> &plans,
                    const std::vector<int32_t> &planned_of,
                    const fill_inputs &in) {
  std::string scratch;
  for (const auto &batch : from.batches) {
    for (batch_table &part : batch->tables) {
      if (part.guessed_of.empty() || planned_of[part.table] < 0)
        continue;
      const planned_table &p = plans[planned_of[part.table]];
      const std::size_t rows = static_cast<std::size_t>(part.rows);
      bool held = false;
      for (std::size_t d = 0; d < part.guessed_of.size(); ++d) {
        if (part.guessed_of[d] < 0)
          continue;
        const made_as how =
            decide(p.plans[static_cast<std::size_t>(part.column_of[d])]);
        const bool truths =
            part.guessed_truths[static_cast<std::size_t>(part.guessed_of[d])];
        if (how == made_as::logical ||
            ((how == made_as::integer || how == made_as::real) && !truths)) {
          held = true;
          continue;
        }
        value_dictionary &dictionary = *part.dictionary;
        value_kinds &kinds = *from.kinds[in.dictionary_of.at(part.dictionary)];
        std::vector<int32_t> numbers(rows, absent_text);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < rows; ++i) {
          if (part.guessed_forms[part.guessed_at(d, i)] ==
              guessed_form::left_out)
            continue;
          const std::string_view v = guessed_text(part, d, i, kept, scratch);
          const uint32_t known = dictionary.size();
          const uint32_t n = dictionary.number(
              v, hash_bytes(v.data(), v.size(), part.seed));
          if (n == known)
            kinds.add(v.data(), v.size());
          else if (kinds.flags[n] == kind::unknown)
            kinds.settle(n, v.data(), v.size());
          numbers[i] = static_cast<int32_t>(n);
        }
        std::copy(numbers.begin(), numbers.end(),
                  part.cells.begin() + static_cast<std::ptrdiff_t>(d * rows));
        part.guessed_of[d] = -1;
      }
      if (!held) {
        part.guessed_of.clear();
        std::vector<uint32_t>().swap(part.guessed_highs);
        std::vector<uint8_t>().swap(part.guessed_forms);
        std::vector<std::string>().swap(part.guessed_texts);
      }
    }
  }
}

// "'value'", cut short at a character's start for a message.
std::string shortened(std::string_view s) {
  constexpr std::size_t shown = 60;
  if (s.size() <= shown)
    return "'" + std::string(s) + "'";
  std::size_t cut = shown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return "'" + std::string(s.substr(0, cut)) + "...'";
}

std::string why_not(column_type type) {
  switch (type) {
  case column_type::integer:
    return "is not a whole number within R's integer range";
  case column_type::logical:
    return "is not a logical value (as.logical() gives NA)";
  case column_type::date:
    return "is not an ISO 8601 date (YYYY-MM-DD)";
  case column_type::datetime:
    return "is not an ISO 8601 date-time (YYYY-MM-DD hh:mm:ss, or with T, "
           "and an optional Z or offset)";
  default:
    return "is not a number (as.numeric() gives NA)";
  }
}

bool fails(const column_plan &plan) {
  return required(plan) && !(plan.all & required(plan));
}

constexpr std::size_t problems_kept = misfits_kept;

struct failure {
  std::string place; // "table 't', column 'a', row 7"
  std::string value; // quoted
  const column_plan *plan;
  std::string table, column, text; // as the report of problems gives them
  int64_t row = 0;
  const value_dictionary *dictionary = nullptr;
  uint32_t number = 0;
};

// A parsed column's cells that do not fit, in the order of their rows.
std::vector<const parsed_cell *> misfits_of(const batch_table &part,
                                            int32_t d) {
  std::vector<const parsed_cell *> out;
  for (const parsed_cell &c : part.misfits)
    if (c.distinct == d)
      out.push_back(&c);
  std::sort(out.begin(), out.end(),
            [](const parsed_cell *a, const parsed_cell *b) {
              return a->row < b->row;
            });
  return out;
}

// The cells, in document order, that their columns' types cannot read:
// record by record, and within a record column by column; among the
// settled columns, or among the others. At most `limit` of them, and in
// `count` how many there are (once `limit` is reached, the rest are only
// counted, so that a count of them all costs no list of them all).
std::vector<failure> failures(const typed_sources &from,
                              const std::vector<planned_table> &plans,
                              const std::vector<int32_t> &planned_of,
                              const fill_inputs &in, bool settled,
                              std::size_t limit, int64_t &count) {
  const table_catalogue &catalogue = from.catalogue;
  std::vector<failure> out;
  count = 0;
  struct found {
    int64_t record;
    std::size_t column;
    std::size_t part;
    int32_t row;
    const parsed_cell *misfit;
  };
  std::vector<found> here;
  std::vector<std::vector<int64_t>> record_of;
  for (const auto &batch : from.batches) {
    here.clear();
    bool mapped = false;
    for (std::size_t b = 0; b < batch->tables.size(); ++b) {
      const batch_table &part = batch->tables[b];
      if (part.cells.empty() || planned_of[part.table] < 0)
        continue;
      const planned_table &p = plans[planned_of[part.table]];
      const uint16_t *flags = in.kinds_of(part).flags.data();
      const std::size_t rows = static_cast<std::size_t>(part.rows);
      const auto place = [&](std::size_t j, std::size_t i,
                             const parsed_cell *misfit) {
        if (!mapped) {
          // Each row's place among the batch's records.
          record_of.assign(batch->tables.size(), {});
          for (std::size_t r = 0; r < batch->record_tables.size(); ++r) {
            const int32_t t = batch->record_tables[r];
            if (t >= 0)
              record_of[static_cast<std::size_t>(t)].push_back(
                  static_cast<int64_t>(r));
          }
          mapped = true;
        }
        const auto &records = record_of[b];
        here.push_back({i < records.size() ? records[i] : -1, j, b,
                        static_cast<int32_t>(i), misfit});
      };
      // The parsed columns' cells that do not fit are counted in the batch,
      // which keeps as many as any list of them takes.
      count += static_cast<int64_t>(part.misfit_count[settled ? 1 : 0]);
      for (std::size_t j = 0; j < p.plans.size(); ++j) {
        const uint16_t need = required(p.plans[j]);
        if (!need || (p.plans[j].all & need) ||
            settled != (p.plans[j].settled != settled_type::none))
          continue;
        const int32_t d = distinct_of(part, j);
        if (d < 0)
          continue;
        if (part.is_parsed(static_cast<std::size_t>(d))) {
          for (const parsed_cell *c : misfits_of(part, d))
            if (out.size() < limit)
              place(j, static_cast<std::size_t>(c->row), c);
          continue;
        }
        const int32_t *cells = part.cells.data() + d * rows;
        for (std::size_t i = 0; i < rows; ++i) {
          if (cells[i] < 0 || (flags[cells[i]] & need))
            continue;
          ++count;
          if (out.size() >= limit)
            continue;
          place(j, i, nullptr);
        }
      }
    }
    std::sort(here.begin(), here.end(), [](const found &a, const found &b) {
      return a.record != b.record ? a.record < b.record : a.column < b.column;
    });
    for (const found &f : here) {
      if (out.size() >= limit)
        break;
      const batch_table &part = batch->tables[f.part];
      const planned_table &p = plans[planned_of[part.table]];
      const std::string_view table = catalogue.tables().names[part.table];
      const std::string_view column =
          result_name(catalogue.columns(part.table).names[f.column]);
      const int64_t row = part.first_row + f.row + 1;
      failure one;
      one.table = std::string(table);
      one.column = std::string(column);
      one.row = from.row_of ? from.row_of(table, row) : row;
      if (f.misfit) {
        one.text = part.parsed_bytes.substr(f.misfit->from, f.misfit->size);
        one.value = shortened(one.text);
      } else {
        const std::size_t rows = static_cast<std::size_t>(part.rows);
        const int32_t d = distinct_of(part, f.column);
        one.dictionary = part.dictionary;
        one.number = static_cast<uint32_t>(part.cells[d * rows + f.row]);
      }
      one.place = "table " + quoted(table) + ", column " + quoted(column) +
                  ", " +
                  (from.row_named ? from.row_named(table, row)
                                  : "row " + std::to_string(row));
      one.plan = &p.plans[f.column];
      out.push_back(std::move(one));
    }
  }
  if (out.empty())
    throw std::logic_error("internal error: no cell fails to convert");
  // The values, in one walk of each dictionary that holds some.
  std::unordered_map<const value_dictionary *,
                     std::unordered_map<uint32_t, std::vector<std::size_t>>>
      wanted;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].dictionary)
      wanted[out[i].dictionary][out[i].number].push_back(i);
  for (auto &w : wanted) {
    uint32_t at = 0;
    w.first->each([&](uint64_t, uint64_t, std::string_view v) {
      const auto found = w.second.find(at++);
      if (found == w.second.end())
        return;
      for (std::size_t i : found->second) {
        out[i].text = std::string(v);
        out[i].value = shortened(v);
      }
    });
  }
  return out;
}

// The numbers R's as.numeric() gives for the values only R reads.
void ask_r(typed_sources &from, const typed_read &typed, cetype_t encoding) {
  struct asked {
    std::size_t dictionary;
    uint32_t number;
    std::string_view value;
  };
  std::vector<asked> list;
  // The parsed cells only R reads, each distinct text asked once.
  std::vector<parsed_cell *> cells;
  std::vector<std::size_t> cell_value;
  std::unordered_map<std::string_view, std::size_t> asked_at;
  for (const auto &batch : from.batches) {
    for (batch_table &part : batch->tables) {
      for (parsed_cell &c : part.for_r) {
        const std::string_view v(part.parsed_bytes.data() + c.from, c.size);
        const auto found = asked_at.emplace(v, asked_at.size());
        cells.push_back(&c);
        cell_value.push_back(found.first->second);
      }
    }
  }
  std::vector<std::string_view> texts(asked_at.size());
  for (const auto &a : asked_at)
    texts[a.second] = a.first;
  for (std::size_t k = 0; k < from.dictionaries.size(); ++k) {
    const value_kinds &kinds = *from.kinds[k];
    if (kinds.asking == 0)
      continue;
    uint32_t n = 0;
    from.dictionaries[k]->each([&](uint64_t, uint64_t, std::string_view v) {
      if (kinds.flags[n] & kind::asks)
        list.push_back({k, n, v});
      ++n;
    });
  }
  const std::size_t n_list = list.size();
  std::vector<double> numbers(n_list + texts.size());
  std::vector<uint8_t> is_na(numbers.size());
  const R_xlen_t n = static_cast<R_xlen_t>(numbers.size());
  r_unwind_protect([&] {
    SEXP x = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i)
      SET_STRING_ELT(
          x, i,
          make_string(static_cast<std::size_t>(i) < n_list
                          ? list[static_cast<std::size_t>(i)].value
                          : texts[static_cast<std::size_t>(i) - n_list],
                      encoding));
    SEXP call = PROTECT(Rf_lang2(typed.numbers, x));
    SEXP y = Rf_eval(call, R_GlobalEnv);
    if (TYPEOF(y) != REALSXP || XLENGTH(y) != n)
      Rf_error("internal error: the numbers of %lld values came back as "
               "something else",
               static_cast<long long>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      numbers[i] = REAL(y)[i];
      is_na[i] = R_IsNA(REAL(y)[i]);
    }
    UNPROTECT(2);
    return R_NilValue;
  });
  const auto read = [&](uint16_t &f, std::size_t i) {
    const double x = numbers[i];
    f &= static_cast<uint16_t>(~(kind::number | kind::whole | kind::ask_number));
    if (!is_na[i])
      f |= kind::number;
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) <= INT_MAX)
      f |= kind::whole;
    return x;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    value_kinds &kinds = *from.kinds[list[i].dictionary];
    kinds.numbers[list[i].number] = read(kinds.flags[list[i].number], i);
  }
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i]->number = read(cells[i]->flags, n_list + cell_value[i]);
}

// The values of the parsed cells R has read, into their columns, or among
// the cells that do not fit.
void place_read_by_r(typed_sources &from,
                     const std::vector<planned_table> &plans,
                     const std::vector<int32_t> &planned_of) {
  for (const auto &batch : from.batches) {
    for (batch_table &part : batch->tables) {
      if (part.for_r.empty() || planned_of[part.table] < 0)
        continue;
      const planned_table &p = plans[planned_of[part.table]];
      const std::size_t rows = static_cast<std::size_t>(part.rows);
      for (const parsed_cell &c : part.for_r) {
        const std::size_t d = static_cast<std::size_t>(c.distinct);
        const column_plan &plan =
            p.plans[static_cast<std::size_t>(part.column_of[d])];
        const uint16_t need = required(plan);
        if (need && !(c.flags & need)) {
          ++part.misfit_count[plan.settled != settled_type::none ? 1 : 0];
          part.misfits.push_back(c);
          continue;
        }
        const std::size_t row = static_cast<std::size_t>(c.row);
        if (part.real_of[d] >= 0)
          part.set_real(d, row, parsed_real(part.parsed[d], c.flags, c.number));
        else
          part.cells[d * rows + row] =
              parsed_int(part.parsed[d], c.flags, c.number);
      }
    }
  }
}

// The place of `value` among the distinct values, or `none`.
uint32_t place_of(const distinct_values &distinct, std::string_view value,
                  uint32_t none) {
  for (std::size_t i = 0; i < distinct.values.size(); ++i)
    if (distinct.values[i] == value)
      return static_cast<uint32_t>(i);
  return none;
}

SEXPTYPE r_type(made_as how) {
  switch (how) {
  case made_as::real:
  case made_as::date:
  case made_as::datetime:
    return REALSXP;
  case made_as::logical:
    return LGLSXP;
  case made_as::id:
  case made_as::integer:
  case made_as::factor:
    return INTSXP;
  default:
    return STRSXP;
  }
}

void *data_of(SEXP column) {
  switch (TYPEOF(column)) {
  case REALSXP:
    return REAL(column);
  case LGLSXP:
    return LOGICAL(column);
  case INTSXP:
    return INTEGER(column);
  default:
    return nullptr;
  }
}

// Runs under r_unwind_protect, as make_table() in r_tables.cpp does.
void allocate_table(SEXP result, R_xlen_t at, typed_table &table,
                    const table_catalogue &catalogue, cetype_t encoding,
                    bool missing_na, interrupt_clock &clock) {
  const R_xlen_t n_columns = static_cast<R_xlen_t>(table.columns.size());
  SEXP frame = Rf_allocVector(VECSXP, n_columns);
  SET_VECTOR_ELT(result, at, frame);
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    typed_column &c = table.columns[j];
    SEXP column = Rf_allocVector(r_type(c.how), table.rows);
    SET_VECTOR_ELT(frame, j, column);
    c.data = data_of(column);
    if (made_of_strings(c.how) && (missing_na || c.left_out_na)) {
      for (int32_t i = 0; i < table.rows; ++i)
        SET_STRING_ELT(column, i, NA_STRING);
    }
    clock.tick(table.rows);
  }
  set_compact_row_names(frame, table.rows);
  set_names(frame, catalogue.columns(table.table), true, encoding);
  set_attribute(frame, R_ClassSymbol, Rf_mkString("data.frame"));
}

// Stores the strings of one column's cells, `place(cell)` giving a cell's
// place among the values (or cell_left_out, cell_na), and asking for the
// strings' headers a few cells ahead, which SET_STRING_ELT reads.
template <class F>
void store_strings(SEXP column, int32_t first_row, const uint32_t *cells,
                   std::size_t rows, const std::vector<SEXP> &values,
                   F place) {
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i + ahead < rows) {
      const uint32_t next = place(cells[i + ahead]);
      if (next < cell_na)
        __builtin_prefetch(values[next]);
    }
    const uint32_t at = place(cells[i]);
    if (at == cell_left_out)
      continue;
    SET_STRING_ELT(column, first_row + static_cast<R_xlen_t>(i),
                   at == cell_na ? NA_STRING : values[at]);
  }
}

// Stores the strings of the columns made of them, segment by segment once
// a segment's cells are translated, asking for the strings' headers ahead
// as make_tables() does.
void fill_strings(SEXP frame, typed_table &table, task_runner &runner,
                  const std::vector<std::size_t> &task_of,
                  const std::vector<SEXP> &values, const fill_inputs &in,
                  const std::function<void()> &between,
                  interrupt_clock &clock, std::size_t &freed) {
  const std::size_t n_columns = table.columns.size();
  bool any = false;
  for (const typed_column &c : table.columns)
    any = any || made_of_strings(c.how);
  if (!any)
    return;
  std::vector<int32_t> of;
  for (std::size_t s = 0; s < table.segments.size(); ++s) {
    const row_segment &segment = table.segments[s];
    if (!segment.part)
      continue;
    runner.ensure(task_of[s], between);
    const std::size_t rows = static_cast<std::size_t>(segment.rows);
    of.assign(n_columns, -1);
    for (std::size_t d = 0; d < segment.part->column_of.size(); ++d)
      of[static_cast<std::size_t>(segment.part->column_of[d])] =
          static_cast<int32_t>(d);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n_columns; ++j) {
      if (!made_of_strings(table.columns[j].how) || of[j] < 0)
        continue;
      SEXP column = VECTOR_ELT(frame, static_cast<R_xlen_t>(j));
      const uint32_t *cells =
          segment.compacted
              ? segment.strings.data() + rows * kept++
              : reinterpret_cast<const uint32_t *>(
                    segment.part->cells.data() +
                    static_cast<std::size_t>(of[j]) * rows);
      if (in.translated) {
        store_strings(column, segment.first_row, cells, rows, values,
                      [](uint32_t at) { return at; });
      } else {
        // Translated here, as the fill runs on this thread only.
        const uint32_t *place = segment.part->dictionary->place.data();
        const bool na_text = table.columns[j].how == made_as::character_na;
        store_strings(column, segment.first_row, cells, rows, values,
                      [place, na_text, &in](uint32_t v) {
                        if (v == cell_left_out)
                          return v;
                        const uint32_t at = place[v];
                        return na_text && in.na_at[at] ? cell_na : at;
                      });
      }
      clock.tick(static_cast<int64_t>(rows));
    }
    // Done with the segment's cells, as make_tables() is with a batch's.
    row_segment &done = table.segments[s];
    if (done.compacted) {
      freed += done.strings.size() * sizeof(uint32_t);
      std::vector<uint32_t>().swap(done.strings);
    } else if (!table.has_factor) {
      freed += done.part->cells.size() * sizeof(int32_t);
      std::vector<int32_t>().swap(done.part->cells);
    }
    if (freed >= give_back_every) {
      give_back_memory();
      freed = 0;
    }
  }
}

// A value that type.convert() reads as the type settled, and no narrower
// one, or null.
const char *telling(settled_type settled) {
  switch (settled) {
  case settled_type::r_double:
    return "0.5";
  case settled_type::r_complex:
    return "1i";
  case settled_type::r_text:
    return "a";
  default:
    return nullptr;
  }
}

// type.convert() of a column of strings. Of a part of a dump, whose values
// alone might read as a narrower type than the dump's, it is given one
// value more that reads as the type a first pass settled, and that value is
// taken off again: every other value reads as that type, so type.convert()
// makes each as it does in a read of the whole dump. Runs under
// r_unwind_protect.
SEXP typed_by_r(const typed_read &typed, SEXP column, settled_type settled) {
  const char *telling_value = telling(settled);
  if (!telling_value) {
    SEXP call = PROTECT(Rf_lang2(typed.convert, column));
    SEXP out = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return out;
  }
  const R_xlen_t n = XLENGTH(column);
  SEXP x = PROTECT(Rf_allocVector(STRSXP, n + 1));
  for (R_xlen_t i = 0; i < n; ++i)
    SET_STRING_ELT(x, i, STRING_ELT(column, i));
  // A 1 in front keeps the value's type, and takes it out of `na`.
  std::string told(telling_value);
  while (typed.spec.is_na(told.data(), told.size()))
    told.insert(0, "1");
  SET_STRING_ELT(x, n, Rf_mkChar(told.c_str()));
  SEXP call = PROTECT(Rf_lang2(typed.convert, x));
  SEXP y = PROTECT(Rf_eval(call, R_GlobalEnv));
  SEXP out = Rf_xlengthgets(y, n);
  UNPROTECT(3);
  return out;
}

// The cells that did not fit their types, as the attribute "problems" of
// the result, for the R functions to raise as one warning: a list of their
// count and, for the first of them, their tables, columns, rows and values.
void attach_problems(Rcpp::List &result, const std::vector<failure> &problems,
                     int64_t count, cetype_t encoding) {
  SEXP to = result;
  r_unwind_protect([&] {
    const R_xlen_t n = static_cast<R_xlen_t>(problems.size());
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    const char *labels[] = {"count", "table", "column", "row", "value"};
    for (int i = 0; i < 5; ++i)
      SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(count)));
    SEXP tables = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 1, tables);
    SEXP columns = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 2, columns);
    SEXP rows = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 3, rows);
    SEXP values = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 4, values);
    for (R_xlen_t i = 0; i < n; ++i) {
      const failure &f = problems[static_cast<std::size_t>(i)];
      SET_STRING_ELT(tables, i, make_string(f.table, encoding));
      SET_STRING_ELT(columns, i, make_string(f.column, encoding));
      REAL(rows)[i] = static_cast<double>(f.row);
      SET_STRING_ELT(values, i, make_string(f.text, encoding));
    }
    Rf_setAttrib(to, Rf_install("problems"), out);
    UNPROTECT(2);
    return R_NilValue;
  });
}

} // namespace

settled_type r_type_of(const typed_read &typed,
                       const std::vector<std::string> &values) {
  settled_type out = settled_type::r_text;
  r_unwind_protect([&] {
    const R_xlen_t n = static_cast<R_xlen_t>(values.size());
    SEXP x = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i)
      SET_STRING_ELT(x, i,
                     make_string(values[static_cast<std::size_t>(i)], CE_UTF8));
    SEXP call = PROTECT(Rf_lang2(typed.convert, x));
    const SEXPTYPE type = TYPEOF(Rf_eval(call, R_GlobalEnv));
    out = type == CPLXSXP  ? settled_type::r_complex
          : type == STRSXP ? settled_type::r_text
                           : settled_type::r_double;
    UNPROTECT(2);
    return R_NilValue;
  });
  return out;
}

space_table session_spaces() {
  space_table spaces{};
  for (int c = 0; c < 256; ++c)
    spaces[static_cast<std::size_t>(c)] = std::isspace(c) != 0;
  return spaces;
}

Rcpp::List make_typed_tables(typed_sources &from, const typed_read &typed,
                             cetype_t encoding, bool missing_na, int threads,
                             std::size_t merge_values_per_thread,
                             const std::unordered_set<std::string> *chosen,
                             bool give_back,
                             const std::function<void()> &between) {
  table_catalogue &catalogue = from.catalogue;
  fill_inputs in;
  for (std::size_t k = 0; k < from.dictionaries.size(); ++k) {
    in.dictionary_of[from.dictionaries[k]] = k;
    in.kinds.push_back(from.kinds[k]);
  }
  in.na_real = NA_REAL;
  in.na_integer = NA_INTEGER;
  in.id_left_out = missing_na ? NA_INTEGER : 0;
  in.missing_na = missing_na;
  in.empty_na = typed.spec.is_na("", 0);

  // The tables to make, in document order, and what each column can be.
  std::vector<planned_table> plans;
  std::vector<int32_t> planned_of(catalogue.size(), -1);
  std::size_t cells = 0;
  for (std::size_t t = 0; t < catalogue.size(); ++t) {
    const std::string_view name = catalogue.tables().names[t];
    if (chosen && !chosen->count(std::string(name)))
      continue;
    planned_of[t] = static_cast<int32_t>(plans.size());
    planned_table p{t, {}};
    const name_list &columns = catalogue.columns(t);
    p.plans.resize(columns.names.size());
    const std::vector<settled_type> *settled = catalogue.settled(t);
    for (std::size_t j = 0; j < columns.names.size(); ++j) {
      column_plan &plan = p.plans[j];
      if (!typed.spec.named_type(name, columns.names[j], plan.type)) {
        plan.id = catalogue.column_is_id(t)[j];
        plan.type = typed.spec.unnamed_type(columns.names[j]);
      }
      if (settled)
        plan.settled = (*settled)[j];
      plan.na_text = typed.spec.na_text;
    }
    combine_parts(catalogue, p);
    for (const batch_table *part : catalogue.parts(t))
      cells += part->cells.size();
    plans.push_back(std::move(p));
  }
  const int fill_threads = cells >= typed.threaded_cells ? threads : 1;

  // The numbers of the values R reads, where a column needs them.
  bool ask = false;
  for (const planned_table &p : plans)
    for (const column_plan &plan : p.plans) {
      const made_as how = decide(plan);
      ask = ask || ((how == made_as::integer || how == made_as::real) &&
                    (plan.any & kind::asks));
    }
  if (ask) {
    ask_r(from, typed, encoding);
    for (planned_table &p : plans)
      combine_cells_again(catalogue, p, in);
    place_read_by_r(from, plans, planned_of);
  }
  number_guessed(from, plans, planned_of, in);

  bool settled_fails = false, others_fail = false;
  for (const planned_table &p : plans)
    for (const column_plan &plan : p.plans)
      if (fails(plan))
        (plan.settled != settled_type::none ? settled_fails : others_fail) =
            true;
  int64_t count = 0;
  if (settled_fails) {
    const failure f =
        failures(from, plans, planned_of, in, true, 1, count).front();
    throw dump_changed(f.place + " holds " + f.value +
                       ", which the first pass did not find there");
  }
  std::vector<failure> problems;
  if (others_fail && typed.spec.errors_as_na) {
    problems = failures(from, plans, planned_of, in, false, problems_kept,
                        count);
  } else if (others_fail) {
    const failure f =
        failures(from, plans, planned_of, in, false, 1, count).front();
    const std::string message =
        f.place + ": " + f.value + " " + why_not(f.plan->type);
    r_unwind_protect([&] {
      SEXP text = PROTECT(Rf_ScalarString(make_string(message, encoding)));
      SEXP call = PROTECT(Rf_lang2(typed.fail, text));
      Rf_eval(call, R_GlobalEnv);
      UNPROTECT(2);
      return R_NilValue;
    });
    throw std::logic_error("internal error: a conversion error was not "
                           "raised");
  }

  std::vector<typed_table> tables(plans.size());
  bool any_strings = false, any_na_text = false, any_factor = false;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    typed_table &table = tables[i];
    table.table = plans[i].table;
    table.rows = catalogue.rows(table.table);
    table.columns.resize(plans[i].plans.size());
    for (std::size_t j = 0; j < table.columns.size(); ++j) {
      const made_as how = decide(plans[i].plans[j]);
      table.columns[j].how = how;
      table.columns[j].settled = plans[i].plans[j].settled;
      // A guessed column left text holds NA where its character read
      // holds a text read as missing, the "" of a cell left out too; a
      // text column asked to read them as NA keeps that "".
      const column_plan &plan = plans[i].plans[j];
      const bool text_asked = plan.type == column_type::character &&
                              plan.settled == settled_type::none;
      table.columns[j].left_out_na =
          how == made_as::character_na && !text_asked && in.empty_na;
      if (!problems.empty() && fails(plan))
        table.columns[j].need = required(plan);
      any_strings = any_strings || made_of_strings(how);
      any_na_text = any_na_text || how == made_as::character_na;
      any_factor = any_factor || how == made_as::factor;
      table.has_factor = table.has_factor || how == made_as::factor;
    }
    const auto add = [&table](int32_t first, int32_t rows, batch_table *part) {
      row_segment segment;
      segment.first_row = first;
      segment.rows = rows;
      segment.part = part;
      table.segments.push_back(std::move(segment));
    };
    int32_t covered = 0;
    for (batch_table *part : catalogue.parts(table.table)) {
      if (part->first_row > covered)
        add(covered, part->first_row - covered, nullptr);
      add(part->first_row, part->rows, part);
      covered = part->first_row + part->rows;
    }
    if (covered < table.rows)
      add(covered, table.rows - covered, nullptr);
  }
  between();

  // Only the values of columns made of strings, and of factors, become R
  // strings. The values are merged on other threads while this one
  // allocates the columns.
  distinct_values distinct;
  std::vector<std::vector<uint8_t>> needed;
  const auto merge = [&](const std::function<void()> &check) {
    if (!any_strings && !any_factor) {
      for (value_dictionary *d : from.dictionaries)
        d->release();
      return;
    }
    needed.resize(from.dictionaries.size());
    for (std::size_t k = 0; k < needed.size(); ++k)
      needed[k].assign(from.dictionaries[k]->size(), 0);
    parallel_for(
        fill_threads, needed.size(),
        [&](std::size_t k) { mark_needed(tables, k, in, needed[k]); }, check);
    distinct =
        merge_dictionaries(from.dictionaries, fill_threads,
                           merge_values_per_thread, check, &needed);
  };
  const R_xlen_t n_tables = static_cast<R_xlen_t>(tables.size());
  Rcpp::List result(r_unwind_protect(
      [n_tables] { return Rf_allocVector(VECSXP, n_tables); }));
  name_list names;
  for (const typed_table &table : tables)
    names.names.push_back(catalogue.tables().names[table.table]);
  const auto allocate = [&] {
    r_unwind_protect([&] {
      interrupt_clock clock;
      set_names(result, names, false, encoding);
      for (R_xlen_t i = 0; i < n_tables; ++i)
        allocate_table(result, i, tables[i], catalogue, encoding, missing_na,
                       clock);
      return R_NilValue;
    });
  };
  if (fill_threads > 1) {
    // On a worker of its own while this thread allocates; told to stop,
    // however this thread leaves, it stops at its next check.
    task_runner merging(1, 2, [&](std::size_t, int) {
      merge([&merging] {
        if (merging.stopping())
          throw std::runtime_error("stopped");
      });
    });
    allocate();
    merging.finish(between);
  } else {
    merge(between);
    allocate();
  }
  if (give_back)
    give_back_memory();
  in.n_values = static_cast<uint32_t>(distinct.values.size());
  if (in.n_values >= cell_na)
    throw std::length_error("a document with more than 4294967293 distinct "
                            "values");
  if (any_na_text) {
    in.na_at.assign(distinct.values.size(), 0);
    for (std::size_t i = 0; i < distinct.values.size(); ++i)
      in.na_at[i] = typed.spec.is_na(distinct.values[i].data(),
                                     distinct.values[i].size());
  }
  in.empty_place = any_factor ? place_of(distinct, "", in.n_values) : 0;
  in.translated = fill_threads > 1;

  // The workers fill the columns while this thread makes the strings: the
  // factors first, which each walk a whole column, then the segments.
  struct task {
    std::size_t table;
    std::size_t index;
    bool factor;
  };
  std::vector<task> tasks;
  for (std::size_t i = 0; i < tables.size(); ++i)
    for (std::size_t j = 0; j < tables[i].columns.size(); ++j)
      if (tables[i].columns[j].how == made_as::factor)
        tasks.push_back({i, j, true});
  std::vector<std::vector<std::size_t>> task_of(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    for (std::size_t s = 0; s < tables[i].segments.size(); ++s) {
      task_of[i].push_back(tasks.size());
      tasks.push_back({i, s, false});
    }
  }
  std::vector<std::vector<uint32_t>> level_of(
      static_cast<std::size_t>(std::max(1, fill_threads)));
  std::vector<std::vector<int32_t>> scratch(level_of.size());
  task_runner runner(tasks.size(), fill_threads,
                     [&](std::size_t i, int thread) {
                       const task &k = tasks[i];
                       typed_table &table = tables[k.table];
                       if (k.factor) {
                         std::vector<uint32_t> &levels = level_of[thread];
                         if (levels.empty())
                           levels.assign(std::size_t(in.n_values) + 1,
                                         UINT32_MAX);
                         fill_factor(table, k.index, in, levels);
                       } else {
                         fill_segment(table, table.segments[k.index], in,
                                      scratch[thread]);
                       }
                     });

  // Once the workers are done, the cells of numbers are gone, and so are
  // the kinds where no factor needs them: what they freed is handed back
  // while the strings are still being made, before the call's peak.
  bool handed_back = false;
  const auto hand_back = [&] {
    if (handed_back || !runner.all_done())
      return;
    handed_back = true;
    if (!any_factor) {
      for (value_kinds *k : from.kinds) {
        std::vector<uint16_t>().swap(k->flags);
        std::vector<double>().swap(k->numbers);
      }
    }
    if (give_back)
      give_back_memory();
  };
  std::vector<SEXP> values;
  Rcpp::List blocks = make_value_strings(distinct, encoding, values,
                                         hand_back);
  r_unwind_protect([&] {
    interrupt_clock clock;
    std::size_t freed = 0;
    for (std::size_t i = 0; i < tables.size(); ++i)
      fill_strings(VECTOR_ELT(result, static_cast<R_xlen_t>(i)), tables[i],
                   runner, task_of[i], values, in, between, clock, freed);
    return R_NilValue;
  });
  runner.finish(between);

  r_unwind_protect([&] {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      SEXP frame = VECTOR_ELT(result, static_cast<R_xlen_t>(i));
      for (std::size_t j = 0; j < tables[i].columns.size(); ++j) {
        typed_column &c = tables[i].columns[j];
        SEXP column = VECTOR_ELT(frame, static_cast<R_xlen_t>(j));
        if (c.how == made_as::factor) {
          const R_xlen_t n = static_cast<R_xlen_t>(c.levels.size());
          SEXP levels = PROTECT(Rf_allocVector(STRSXP, n));
          for (R_xlen_t l = 0; l < n; ++l)
            SET_STRING_ELT(levels, l,
                           c.levels[l] == in.n_values ? R_BlankString
                                                      : values[c.levels[l]]);
          Rf_setAttrib(column, R_LevelsSymbol, levels);
          UNPROTECT(1);
          set_attribute(column, R_ClassSymbol, Rf_mkString("factor"));
        } else if (c.how == made_as::date) {
          set_attribute(column, R_ClassSymbol, Rf_mkString("Date"));
        } else if (c.how == made_as::datetime) {
          SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
          SET_STRING_ELT(classes, 0, Rf_mkChar("POSIXct"));
          SET_STRING_ELT(classes, 1, Rf_mkChar("POSIXt"));
          set_attribute(column, R_ClassSymbol, classes);
          UNPROTECT(1);
          set_attribute(column, Rf_install("tzone"), Rf_mkString("UTC"));
        } else if (c.how == made_as::by_r) {
          SET_VECTOR_ELT(frame, static_cast<R_xlen_t>(j),
                         typed_by_r(typed, column, c.settled));
        }
      }
    }
    return R_NilValue;
  });
  if (chosen)
    result = with_table_names(result, catalogue, encoding);
  if (!problems.empty())
    attach_problems(result, problems, count, encoding);
  return result;
}

} // namespace quarnex
