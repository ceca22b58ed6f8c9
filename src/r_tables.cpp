#include "r_tables.h"

#include "cell_places.h"
#include "column_types.h"
#include "interrupts.h"
#include "r_objects.h"
#include "r_unwind.h"
#include "typed_fill.h"
#include "xml_parser.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quarnex {

// What worker threads freed stays in their own arenas of glibc's allocator,
// where R's allocations on this thread cannot reuse it; it is handed back to
// the system, so that the process holds no more memory than the call still
// needs while the result grows. The allocators of Windows and macOS keep no
// arenas apart per thread, so what the workers freed serves this thread
// there as it is. A hand-back walks every arena and returns R's free pages
// too, which the next allocations fault in again, so a call that freed
// little does without.
void give_back_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

SEXP make_string(std::string_view s, cetype_t encoding) {
  return Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), encoding);
}

void set_names(SEXP x, const name_list &list, bool rename_index,
               cetype_t encoding) {
  const R_xlen_t n = static_cast<R_xlen_t>(list.names.size());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string_view name = list.names[i];
    // A column called "index" is returned as "index2"; table names stay.
    SET_STRING_ELT(names, i,
                   make_string(rename_index ? result_name(name) : name,
                               encoding));
  }
  Rf_setAttrib(x, R_NamesSymbol, names);
  UNPROTECT(1);
}

namespace {

// Runs under r_unwind_protect: plain SEXPs, each stored into the protected
// result as soon as it is made. The table's columns hold only what a missing
// cell reads as, so a collection while the other tables are made scans them
// cheaply: their strings are all one string.
// `frame_class` is the class every table shares.
void make_table(SEXP result, R_xlen_t at, R_xlen_t t,
                const table_catalogue &catalogue, cetype_t encoding,
                bool missing_na, SEXP frame_class, interrupt_clock &clock) {
  const name_list &columns = catalogue.columns(t);
  const std::vector<bool> &is_id = catalogue.column_is_id(t);
  const R_xlen_t n_columns = static_cast<R_xlen_t>(columns.names.size());
  const int32_t rows = catalogue.rows(t);
  SEXP frame = Rf_allocVector(VECSXP, n_columns);
  SET_VECTOR_ELT(result, at, frame);
  const int absent = missing_na ? NA_INTEGER : 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    SEXP column = Rf_allocVector(is_id[j] ? INTSXP : STRSXP, rows);
    SET_VECTOR_ELT(frame, j, column);
    if (is_id[j]) {
      std::fill_n(INTEGER(column), rows, absent);
    } else if (missing_na) {
      for (int32_t i = 0; i < rows; ++i)
        SET_STRING_ELT(column, i, NA_STRING);
    }
    clock.tick(rows);
  }
  set_compact_row_names(frame, rows);
  set_names(frame, columns, true, encoding);
  Rf_setAttrib(frame, R_ClassSymbol, frame_class);
}

// Allocates nothing from R, so no collection runs while the columns fill:
// each would look at every string stored so far, and R grows its heap for a
// large result by a collection at every step.
// A small text's cells name no string made beforehand: with `per_cell`,
// each string is made from it as it is stored, and its column holds it at
// once; a small result makes no collection worth avoiding.
// With `translating`, task `first_task + k` of it translates the table's
// k-th part, which is waited for before the part is read.
void fill_table(SEXP frame, R_xlen_t t, const table_catalogue &catalogue,
                const SEXP *values, const std::string_view *per_cell,
                cetype_t encoding, bool missing_na, interrupt_clock &clock,
                std::size_t &freed, task_runner *translating,
                std::size_t first_task, const std::function<void()> &between) {
  const int absent = missing_na ? NA_INTEGER : 0;
  std::size_t task = first_task;
  for (batch_table *part : catalogue.parts(t)) {
    if (translating)
      translating->ensure(task++, between);
    const std::size_t n = static_cast<std::size_t>(part->rows);
    for (std::size_t d = 0; d < part->distinct_is_id.size(); ++d) {
      const int32_t *cells = part->cells.data() + d * n;
      SEXP column = VECTOR_ELT(frame, part->column_of[d]);
      if (part->distinct_is_id[d]) {
        int *out = INTEGER(column) + part->first_row;
        for (std::size_t i = 0; i < n; ++i)
          out[i] = cells[i] == absent_id ? absent : cells[i];
      } else if (per_cell) {
        const uint32_t *place = part->dictionary->place.data();
        for (std::size_t i = 0; i < n; ++i)
          if (cells[i] != absent_text)
            SET_STRING_ELT(column, part->first_row + static_cast<R_xlen_t>(i),
                           make_string(per_cell[place[cells[i]]], encoding));
      } else if (translating) {
        const uint32_t *at = reinterpret_cast<const uint32_t *>(cells);
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < n; ++i) {
          if (i + ahead < n && at[i + ahead] != place_left_out)
            __builtin_prefetch(values[at[i + ahead]]);
          if (at[i] == place_left_out)
            continue;
          SET_STRING_ELT(column, part->first_row + static_cast<R_xlen_t>(i),
                         values[at[i]]);
        }
      } else {
        // Storing a string touches its header, which for a column of many
        // values is seldom in the cache: it is asked for some cells ahead.
        const uint32_t *place = part->dictionary->place.data();
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < n; ++i) {
          if (i + ahead < n && cells[i + ahead] != absent_text)
            __builtin_prefetch(values[place[cells[i + ahead]]]);
          if (cells[i] == absent_text)
            continue;
          SET_STRING_ELT(column, part->first_row + static_cast<R_xlen_t>(i),
                         values[place[cells[i]]]);
        }
      }
      clock.tick(static_cast<int64_t>(n));
    }
    freed += part->cells.size() * sizeof(int32_t);
    std::vector<int32_t>().swap(part->cells);
    if (freed >= give_back_every) {
      give_back_memory();
      freed = 0;
    }
  }
}

// R grows its heap for a large result a step at a time, by a full
// collection at every step, and each of those walks every column made so
// far. Asked first for one vector as large as all the columns, R grows it
// in one step: the vector is garbage at once, and its pages, never
// written, are never taken from the system; the columns then find the
// room. A small result grows the heap in few steps, each walking little.
//
// The vector is only a hint: where the system refuses it (a memory limit,
// little swap), the read goes on without it rather than failing on memory
// it never needed. On Windows an allocation is charged in full against the
// system's commit limit until R collects it, written or not, so the hint
// would double the columns' charge there, and is not given.
#ifndef _WIN32
SEXP allocate_hint(void *bytes) {
  return Rf_allocVector(RAWSXP, *static_cast<const R_xlen_t *>(bytes));
}

SEXP without_hint(SEXP, void *) { return R_NilValue; }
#endif

void grow_heap_for(const table_catalogue &catalogue,
                   const std::vector<R_xlen_t> &tables) {
#ifdef _WIN32
  (void)catalogue;
  (void)tables;
#else
  constexpr double least_bytes = 32.0 * 1024 * 1024;
  double bytes = 0;
  for (R_xlen_t t : tables)
    for (bool id : catalogue.column_is_id(t))
      bytes += static_cast<double>(catalogue.rows(t)) *
               static_cast<double>(id ? sizeof(int) : sizeof(SEXP));
  if (bytes < least_bytes)
    return;
  R_xlen_t size = static_cast<R_xlen_t>(bytes);
  r_unwind_protect([&size] {
    R_tryCatchError(allocate_hint, &size, without_hint, nullptr);
    return R_NilValue;
  });
#endif
}

SEXP column_names(const name_list &columns, cetype_t encoding) {
  const R_xlen_t n = static_cast<R_xlen_t>(columns.names.size());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string_view name = columns.names[i];
    SET_STRING_ELT(names, i,
                   make_string(result_name(name), encoding));
  }
  UNPROTECT(1);
  return names;
}

} // namespace

SEXP listed_column_names(const name_list &columns, cetype_t encoding) {
  return column_names(columns, encoding);
}

Rcpp::List make_tables(const table_catalogue &catalogue,
                       const distinct_values &distinct,
                       cetype_t encoding, bool missing_na,
                       const std::unordered_set<std::string> *chosen,
                       bool give_back, int threads,
                       const std::function<void()> &between,
                       const std::function<const std::vector<SEXP> &()> *made) {
  // The merge of the dictionaries freed memory on the worker threads.
  if (give_back)
    give_back_memory();
  // The tables to make, in document order.
  std::vector<R_xlen_t> wanted;
  for (std::size_t t = 0; t < catalogue.size(); ++t)
    if (!chosen || chosen->count(std::string(catalogue.tables().names[t])))
      wanted.push_back(static_cast<R_xlen_t>(t));
  const R_xlen_t n_tables = static_cast<R_xlen_t>(wanted.size());

  // The workers translate the cells, part by part in the order of the
  // fill, while this thread makes the columns and the strings.
  std::vector<batch_table *> parts;
  std::vector<std::size_t> first_task;
  std::unique_ptr<task_runner> translating;
  if (threads > 1 && !distinct.per_cell) {
    for (R_xlen_t t : wanted) {
      first_task.push_back(parts.size());
      for (batch_table *part : catalogue.parts(t))
        parts.push_back(part);
    }
    translating = std::make_unique<task_runner>(
        parts.size(), threads,
        [&parts](std::size_t i, int) { translate_text_cells(*parts[i]); });
  }
  // Made out here: R may jump out of what runs under r_unwind_protect,
  // past the destructors of anything made in there.
  name_list names;
  for (R_xlen_t t : wanted)
    names.names.push_back(catalogue.tables().names[t]);

  const std::string_view *per_cell =
      distinct.per_cell ? distinct.values.data() : nullptr;
  const auto fill = [&](SEXP result, const SEXP *strings) {
    interrupt_clock clock;
    std::size_t freed = 0;
    for (R_xlen_t i = 0; i < n_tables; ++i)
      fill_table(VECTOR_ELT(result, i), wanted[i], catalogue, strings,
                 per_cell, encoding, missing_na, clock, freed,
                 translating.get(),
                 translating ? first_task[static_cast<std::size_t>(i)] : 0,
                 between);
  };

  grow_heap_for(catalogue, wanted);
  // The columns come first, while they are the heap's only large objects.
  // R grows its heap for them by a full collection at every step, and each
  // such collection visits every string made so far; made after the
  // columns, the strings find the heap grown and set off few collections.
  // A small text's strings, made as its cells are stored, make a small
  // result, which is filled in the same pass. (Each pass under
  // r_unwind_protect costs a small call a microsecond or so, so the
  // vectors that hold what a pass makes are made in it.)
  Rcpp::List result(r_unwind_protect([&] {
    SEXP tables = PROTECT(Rf_allocVector(VECSXP, n_tables));
    interrupt_clock clock;
    set_names(tables, names, false, encoding);
    SEXP frame_class = PROTECT(Rf_mkString("data.frame"));
    for (R_xlen_t i = 0; i < n_tables; ++i)
      make_table(tables, i, wanted[i], catalogue, encoding, missing_na,
                 frame_class, clock);
    if (per_cell)
      fill(tables, nullptr);
    UNPROTECT(2);
    return tables;
  }));

  if (!per_cell) {
    std::vector<SEXP> values;
    std::unique_ptr<Rcpp::List> blocks;
    const SEXP *strings;
    if (made) {
      strings = (*made)().data();
    } else {
      blocks = std::make_unique<Rcpp::List>(
          make_value_strings(distinct, encoding, values));
      strings = values.data();
    }
    if (give_back)
      give_back_memory();
    r_unwind_protect([&] {
      fill(result, strings);
      return R_NilValue;
    });
  } else if (give_back) {
    give_back_memory();
  }
  if (translating)
    translating->finish(between);
  if (!chosen)
    return result;
  return with_table_names(result, catalogue, encoding);
}

Rcpp::List make_value_strings(const distinct_values &distinct,
                              cetype_t encoding, std::vector<SEXP> &values,
                              const std::function<void()> &between_blocks) {
  // The strings are kept in blocks rather than in one vector: R's collector
  // looks again at every old vector that a new string was stored into, and
  // one vector of millions of strings would be looked at in full at every
  // collection while they are made. A small text's values, one per cell,
  // are made as their cells are filled.
  constexpr R_xlen_t block = R_xlen_t(1) << 16;
  const R_xlen_t n_values =
      distinct.per_cell ? 0 : static_cast<R_xlen_t>(distinct.values.size());
  const R_xlen_t n_blocks = (n_values + block - 1) / block;
  values.assign(static_cast<std::size_t>(n_values), nullptr);
  // (Each pass under r_unwind_protect costs a small call a microsecond or
  // so, so the vector that keeps the blocks is made in the same pass.)
  return Rcpp::List(r_unwind_protect([&] {
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, n_blocks));
    interrupt_clock clock;
    for (R_xlen_t b = 0; b < n_blocks; ++b) {
      const R_xlen_t from = b * block;
      const R_xlen_t n = std::min(block, n_values - from);
      SEXP strings = Rf_allocVector(STRSXP, n);
      SET_VECTOR_ELT(kept, b, strings);
      for (R_xlen_t i = 0; i < n; ++i) {
        clock.tick();
        SEXP s = make_string(distinct.values[from + i], encoding);
        SET_STRING_ELT(strings, i, s);
        values[from + i] = s;
      }
      if (between_blocks)
        between_blocks();
    }
    UNPROTECT(1);
    return kept;
  }));
}

Rcpp::List with_table_names(Rcpp::List result,
                            const table_catalogue &catalogue,
                            cetype_t encoding) {
  const R_xlen_t n_all = static_cast<R_xlen_t>(catalogue.size());
  return Rcpp::List(r_unwind_protect([&] {
    SEXP both = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(both, 0, result);
    SEXP present = Rf_allocVector(STRSXP, n_all);
    SET_VECTOR_ELT(both, 1, present);
    for (R_xlen_t t = 0; t < n_all; ++t)
      SET_STRING_ELT(present, t,
                     make_string(catalogue.tables().names[t], encoding));
    UNPROTECT(1);
    return both;
  }));
}

Rcpp::List make_listing(const table_catalogue &catalogue, cetype_t encoding) {
  const R_xlen_t n = static_cast<R_xlen_t>(catalogue.size());
  return Rcpp::List(r_unwind_protect([&] {
    interrupt_clock clock;
    SEXP table = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP columns = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t t = 0; t < n; ++t) {
      clock.tick(static_cast<int64_t>(catalogue.columns(t).names.size()) + 1);
      SET_STRING_ELT(table, t,
                     make_string(catalogue.tables().names[t], encoding));
      INTEGER(rows)[t] = catalogue.rows(t);
      SET_VECTOR_ELT(columns, t, column_names(catalogue.columns(t), encoding));
    }
    SEXP frame = small_frame(
        {{"table", table}, {"rows", rows}, {"columns", columns}},
        static_cast<int>(n));
    UNPROTECT(3);
    return frame;
  }));
}

Rcpp::List make_seed(const table_catalogue &catalogue,
                     const std::vector<std::vector<settled_type>> &settled,
                     cetype_t encoding) {
  const R_xlen_t n = static_cast<R_xlen_t>(catalogue.size());
  return Rcpp::List(r_unwind_protect([&] {
    SEXP tables = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP columns = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP types = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t t = 0; t < n; ++t) {
      SET_STRING_ELT(tables, t,
                     make_string(catalogue.tables().names[t], encoding));
      const name_list &names = catalogue.columns(t);
      const R_xlen_t m = static_cast<R_xlen_t>(names.names.size());
      SEXP these = Rf_allocVector(STRSXP, m);
      SET_VECTOR_ELT(columns, t, these);
      for (R_xlen_t j = 0; j < m; ++j)
        SET_STRING_ELT(these, j, make_string(names.names[j], encoding));
      INTEGER(rows)[t] = catalogue.rows(t);
      if (static_cast<std::size_t>(t) < settled.size()) {
        const std::vector<settled_type> &of = settled[t];
        SEXP codes = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(of.size()));
        SET_VECTOR_ELT(types, t, codes);
        for (std::size_t j = 0; j < of.size(); ++j)
          INTEGER(codes)[j] = static_cast<int>(of[j]);
      }
    }
    SEXP plan = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(plan, 0, tables);
    SET_VECTOR_ELT(plan, 1, columns);
    SET_VECTOR_ELT(plan, 2, rows);
    SET_VECTOR_ELT(plan, 3, types);
    SEXP names = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(plan, R_NamesSymbol, names);
    const char *const labels[] = {"tables", "columns", "rows", "settled"};
    for (int i = 0; i < 4; ++i)
      SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    UNPROTECT(5);
    return plan;
  }));
}

catalogue_seed seed_of(SEXP plan) {
  const auto bytes = [](SEXP s) {
    return std::string(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
  };
  if (TYPEOF(plan) != VECSXP || XLENGTH(plan) != 4)
    throw std::invalid_argument("internal error: the seed is not in shape");
  SEXP tables = VECTOR_ELT(plan, 0), columns = VECTOR_ELT(plan, 1),
       rows = VECTOR_ELT(plan, 2), types = VECTOR_ELT(plan, 3);
  const R_xlen_t n = Rf_xlength(tables);
  if (TYPEOF(tables) != STRSXP || TYPEOF(columns) != VECSXP ||
      TYPEOF(rows) != INTSXP || TYPEOF(types) != VECSXP ||
      XLENGTH(columns) != n || XLENGTH(rows) != n || XLENGTH(types) != n)
    throw std::invalid_argument("internal error: the seed is not in shape");
  catalogue_seed seed;
  for (R_xlen_t t = 0; t < n; ++t) {
    seed.tables.push_back(bytes(STRING_ELT(tables, t)));
    SEXP names = VECTOR_ELT(columns, t);
    SEXP codes = VECTOR_ELT(types, t);
    if (TYPEOF(names) != STRSXP ||
        (codes != R_NilValue &&
         (TYPEOF(codes) != INTSXP || XLENGTH(codes) != XLENGTH(names))))
      throw std::invalid_argument("internal error: the seed is not in shape");
    seed.columns.emplace_back();
    seed.settled.emplace_back();
    for (R_xlen_t j = 0; j < XLENGTH(names); ++j)
      seed.columns.back().push_back(bytes(STRING_ELT(names, j)));
    if (codes != R_NilValue)
      for (R_xlen_t j = 0; j < XLENGTH(codes); ++j) {
        const int code = INTEGER(codes)[j];
        if (code < 0 || code > static_cast<int>(settled_type::r_text))
          throw std::invalid_argument(
              "internal error: the seed is not in shape");
        seed.settled.back().push_back(static_cast<settled_type>(code));
      }
    seed.rows.push_back(INTEGER(rows)[t]);
  }
  return seed;
}

void throw_parse_error(const std::string &message) {
  // R_alloc memory lives until R leaves the .Call, however it leaves, so it
  // outlives the throw without anything to free.
  char *kept = nullptr;
  r_unwind_protect([&message, &kept] {
    kept = R_alloc(message.size() + 1, 1);
    std::memcpy(kept, message.c_str(), message.size() + 1);
    return R_NilValue;
  });
  throw rapidxml::parse_error(kept, nullptr);
}

} // namespace quarnex
