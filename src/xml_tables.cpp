#include "flatten.h"
#include "platform.h"
#include "r_objects.h"
#include "r_tables.h"
#include "quarnex.h"
#include "r_tables.h"
#include "r_unwind.h"
#include "r_sources.h"
#include "r_options.h"
#include "threads.h"
#include "xml_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace quarnex {

namespace {

// Batches of this size parse fastest: the tree of one fits the caches of a
// core, and there are enough of them to share out among threads.
constexpr long long batch_bytes = 128 * 1024;

// The values of the option list the R functions send, by key; R's NULL
// for a key left out.
struct option_values {
  SEXP threads = R_NilValue, tables = R_NilValue, na = R_NilValue,
       listing = R_NilValue, progress = R_NilValue, attributes = R_NilValue,
       types = R_NilValue, numbers = R_NilValue, convert = R_NilValue,
       type_error = R_NilValue, n_max = R_NilValue, col_select = R_NilValue,
       on_part = R_NilValue, part_bytes = R_NilValue, seed = R_NilValue,
       changed = R_NilValue, rows_in = R_NilValue, next_file = R_NilValue,
       file_names = R_NilValue, total_size = R_NilValue,
       one_part = R_NilValue;
  // A file's fields, which next_file() gives for each file after the first.
  SEXP read = R_NilValue, on_error = R_NilValue, encoding = R_NilValue,
       start = R_NilValue, path = R_NilValue, size = R_NilValue,
       window = R_NilValue, name = R_NilValue;
};

template <class V> struct option_key {
  const char *name;
  SEXP V::*slot;
};

#define QUARNEX_KEY(V, name) option_key<V>{#name, &V::name}

constexpr option_key<option_values> file_keys[] = {
    QUARNEX_KEY(option_values, read),     QUARNEX_KEY(option_values, on_error),
    QUARNEX_KEY(option_values, encoding), QUARNEX_KEY(option_values, start),
    QUARNEX_KEY(option_values, path),     QUARNEX_KEY(option_values, size),
    QUARNEX_KEY(option_values, window),   QUARNEX_KEY(option_values, name)};

constexpr option_key<option_values> request_keys[] = {
    QUARNEX_KEY(option_values, threads),
    QUARNEX_KEY(option_values, tables),
    QUARNEX_KEY(option_values, na),
    QUARNEX_KEY(option_values, listing),
    QUARNEX_KEY(option_values, progress),
    QUARNEX_KEY(option_values, attributes),
    QUARNEX_KEY(option_values, types),
    QUARNEX_KEY(option_values, numbers),
    QUARNEX_KEY(option_values, convert),
    QUARNEX_KEY(option_values, type_error),
    QUARNEX_KEY(option_values, n_max),
    QUARNEX_KEY(option_values, col_select),
    QUARNEX_KEY(option_values, on_part),
    QUARNEX_KEY(option_values, part_bytes),
    QUARNEX_KEY(option_values, seed),
    QUARNEX_KEY(option_values, changed),
    QUARNEX_KEY(option_values, rows_in),
    QUARNEX_KEY(option_values, next_file),
    QUARNEX_KEY(option_values, file_names),
    QUARNEX_KEY(option_values, total_size),
    QUARNEX_KEY(option_values, one_part),
    QUARNEX_KEY(option_values, read),
    QUARNEX_KEY(option_values, on_error),
    QUARNEX_KEY(option_values, encoding),
    QUARNEX_KEY(option_values, start),
    QUARNEX_KEY(option_values, path),
    QUARNEX_KEY(option_values, size),
    QUARNEX_KEY(option_values, window),
    QUARNEX_KEY(option_values, name)};

// The elements of the named list `list` (R's NULL: none) into the slots
// of `into`, in one walk. The R side sends only the keys it means, once
// each: any other key, or one given twice, is its mistake, which a silent
// NULL would hide.
template <class V, std::size_t N>
void walk_options(SEXP list, const option_key<V> (&keys)[N], V &into,
                  const char *what) {
  if (list == R_NilValue)
    return;
  const R_xlen_t n = TYPEOF(list) == VECSXP ? XLENGTH(list) : -1;
  SEXP names = n > 0 ? Rf_getAttrib(list, R_NamesSymbol) : R_NilValue;
  if (n < 0 || (n > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != n)))
    throw std::invalid_argument(std::string("internal error: ") + what +
                                " are not a named list");
  bool seen[N] = {};
  for (R_xlen_t i = 0; i < n; ++i) {
    const char *name = CHAR(STRING_ELT(names, i));
    std::size_t k = 0;
    while (k < N && std::strcmp(keys[k].name, name) != 0)
      ++k;
    if (k == N || seen[k])
      throw std::invalid_argument(
          std::string("internal error: ") + what +
          (k == N ? " hold an unknown key '" : " hold the key '") + name +
          (k == N ? "'" : "' twice"));
    seen[k] = true;
    into.*keys[k].slot = VECTOR_ELT(list, i);
  }
}

// The threads and the tuning knobs, from R's options and the `threads`
// asked for (R's NULL: none), read once, as a call starts.
void read_tuning(SEXP threads, flatten_settings &settings,
                 std::size_t &threaded_cells) {
  static const char *const names[] = {"quarnex.threads",
                                      "quarnex.test_batch_bytes",
                                      "quarnex.test_threaded_batches",
                                      "quarnex.test_merge_values",
                                      "quarnex.test_give_back_bytes",
                                      "quarnex.test_scan_piece_bytes",
                                      "quarnex.test_typed_threaded_cells"};
  constexpr std::size_t n = sizeof names / sizeof names[0];
  static SEXP symbols[n] = {};
  SEXP values[n];
  read_options(names, symbols, n, values);
  // Counting the cores takes a system call, which a small text does
  // without (with_thread_count()).
  settings.threads =
      threads != R_NilValue ? thread_count(threads, "`threads`")
      : values[0] != R_NilValue
          ? thread_count(values[0], "option quarnex.threads")
          : 0;
  // The tests make batches tiny, so that small documents span many, and
  // lower the thresholds of the threads and of handing memory back, as the
  // benchmarks that measure where those pay do.
  settings.batch_bytes = static_cast<std::size_t>(
      tuning_value(values[1], names[1], batch_bytes, 1));
  settings.threaded_batches = static_cast<uint64_t>(tuning_value(
      values[2], names[2], static_cast<long long>(settings.threaded_batches),
      1));
  settings.merge_values_per_thread = static_cast<std::size_t>(tuning_value(
      values[3], names[3],
      static_cast<long long>(settings.merge_values_per_thread), 1));
  settings.give_back_bytes = static_cast<std::size_t>(tuning_value(
      values[4], names[4], static_cast<long long>(settings.give_back_bytes),
      0));
  settings.scan_piece_bytes = static_cast<std::size_t>(
      tuning_value(values[5], names[5],
                   static_cast<long long>(settings.scan_piece_bytes), 1));
  // The tests lower it, so that small documents are filled on threads.
  threaded_cells = static_cast<std::size_t>(tuning_value(
      values[6], names[6], static_cast<long long>(least_threaded_cells), 1));
}

// On 15 cores, in two runs, reads of 100 MB and 2 GB took 1.00 to 1.09
// times the best count's time on 8 threads, up to 1.29 times on 12 and up
// to 1.31 on 15: past 8 the calling thread's share (the scan, the merge,
// R's strings) bounds a read, and more threads would take cores from the
// rest of the machine for nothing (bench/default_threads.R). A count the
// caller sets is kept.
constexpr int most_default_read_threads = 8;

// The default thread count, once the text's size is known.
void with_thread_count(flatten_settings &settings) {
  if (settings.threads == 0)
    settings.threads =
        small_text(settings)
            ? 1
            : std::min(default_thread_count(), most_default_read_threads);
}

// The bytes of a character vector's elements.
uint64_t text_bytes(SEXP x) {
  uint64_t bytes = 0;
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; ++i)
    bytes += static_cast<uint64_t>(LENGTH(STRING_ELT(x, i)));
  return bytes;
}

source_encoding encoding_named(const std::string &name) {
  if (name == "UTF-8")
    return source_encoding::utf8;
  if (name == "ISO-8859-1")
    return source_encoding::latin1;
  if (name == "windows-1252")
    return source_encoding::windows1252;
  if (name == "US-ASCII")
    return source_encoding::ascii;
  if (name == "UTF-16LE")
    return source_encoding::utf16le;
  if (name == "UTF-16BE")
    return source_encoding::utf16be;
  throw std::invalid_argument("no conversion from " + name);
}

std::string bytes_of(SEXP strings, R_xlen_t i) {
  SEXP s = STRING_ELT(strings, i);
  return std::string(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
}

// The R side checks the names; these are its.
column_type type_named(const std::string &type) {
  if (type == "character")
    return column_type::character;
  if (type == "integer")
    return column_type::integer;
  if (type == "double")
    return column_type::real;
  if (type == "logical")
    return column_type::logical;
  if (type == "factor")
    return column_type::factor;
  if (type == "guess")
    return column_type::guess;
  if (type == "Date")
    return column_type::date;
  if (type == "POSIXct")
    return column_type::datetime;
  throw std::invalid_argument("unknown column type '" + type + "'");
}

// The elements of the types' list: the default type, the type of the
// "_id" columns not named (NULL: none), the tables, columns and types
// named (names in the result's encoding), the types of columns named in
// every table, the strings read as NA and two flags.
struct type_values {
  SEXP fallback = R_NilValue, id = R_NilValue, tables = R_NilValue,
       columns = R_NilValue, types = R_NilValue, every_columns = R_NilValue,
       every_types = R_NilValue, na = R_NilValue, na_text = R_NilValue,
       errors_as_na = R_NilValue;
};

constexpr option_key<type_values> type_keys[] = {
    {"default", &type_values::fallback},
    QUARNEX_KEY(type_values, id),
    QUARNEX_KEY(type_values, tables),
    QUARNEX_KEY(type_values, columns),
    QUARNEX_KEY(type_values, types),
    QUARNEX_KEY(type_values, every_columns),
    QUARNEX_KEY(type_values, every_types),
    QUARNEX_KEY(type_values, na),
    QUARNEX_KEY(type_values, na_text),
    QUARNEX_KEY(type_values, errors_as_na)};

bool is_true(SEXP x) {
  return x != R_NilValue && TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 &&
         LOGICAL(x)[0] == TRUE;
}

// The types `given` asks for, into `typed` and `settings`: its "types" is
// NULL for today's columns, or the list type_values describes; "numbers",
// "convert" and "type_error" are the functions typed_read describes.
void read_types(const option_values &given, typed_read &typed,
                flatten_settings &settings) {
  if (given.types == R_NilValue)
    return;
  type_values types;
  walk_options(given.types, type_keys, types, "the types");
  SEXP fallback = types.fallback;
  if (TYPEOF(fallback) != STRSXP || XLENGTH(fallback) != 1)
    throw std::invalid_argument("internal error: the types are not in shape");
  typed.spec.fallback = type_named(bytes_of(fallback, 0));
  SEXP id = types.id;
  if (id != R_NilValue) {
    if (TYPEOF(id) != STRSXP || XLENGTH(id) != 1)
      throw std::invalid_argument("internal error: the types are not in shape");
    typed.spec.id_given = true;
    typed.spec.id_type = type_named(bytes_of(id, 0));
  }
  SEXP tables = types.tables;
  SEXP columns = types.columns;
  SEXP kinds = types.types;
  if (TYPEOF(tables) != STRSXP || TYPEOF(columns) != STRSXP ||
      TYPEOF(kinds) != STRSXP || XLENGTH(columns) != XLENGTH(tables) ||
      XLENGTH(kinds) != XLENGTH(tables))
    throw std::invalid_argument("internal error: the types are not in shape");
  for (R_xlen_t i = 0; i < XLENGTH(tables); ++i)
    typed.spec.named[bytes_of(tables, i)][bytes_of(columns, i)] =
        type_named(bytes_of(kinds, i));
  SEXP every = types.every_columns;
  SEXP every_types = types.every_types;
  if (every != R_NilValue) {
    if (TYPEOF(every) != STRSXP || TYPEOF(every_types) != STRSXP ||
        XLENGTH(every) != XLENGTH(every_types))
      throw std::invalid_argument("internal error: the types are not in shape");
    for (R_xlen_t i = 0; i < XLENGTH(every); ++i)
      typed.spec.every[bytes_of(every, i)] = type_named(bytes_of(every_types, i));
  }
  SEXP na = types.na;
  if (na != R_NilValue) {
    if (TYPEOF(na) != STRSXP)
      throw std::invalid_argument("internal error: the types are not in shape");
    typed.spec.na.clear();
    for (R_xlen_t i = 0; i < XLENGTH(na); ++i)
      typed.spec.na.push_back(bytes_of(na, i));
  }
  typed.spec.na_text = is_true(types.na_text);
  typed.spec.errors_as_na = is_true(types.errors_as_na);
  typed.spaces = session_spaces();
  typed.floats = current_float_mode();
  typed.reach = current_decimal_reach();
  typed.numbers = given.numbers;
  typed.convert = given.convert;
  typed.fail = given.type_error;
  settings.typed = &typed;
  settings.records.types = &typed.spec;
  settings.records.record_order = typed.spec.may_fail();
  settings.records.na_real = NA_REAL;
}

// The first rows of tables: the bound of tables not named (-1: none), the
// tables named and their bounds, and the tables asked for (NULL: those
// met).
struct limit_values {
  SEXP others = R_NilValue, names = R_NilValue, bounds = R_NilValue,
       asked = R_NilValue;
};

constexpr option_key<limit_values> limit_keys[] = {
    QUARNEX_KEY(limit_values, others), QUARNEX_KEY(limit_values, names),
    QUARNEX_KEY(limit_values, bounds), QUARNEX_KEY(limit_values, asked)};

// The columns kept: the names kept in tables not named (NULL: all), and
// the tables named with theirs.
struct choice_values {
  SEXP everywhere = R_NilValue, tables = R_NilValue, columns = R_NilValue;
};

constexpr option_key<choice_values> choice_keys[] = {
    QUARNEX_KEY(choice_values, everywhere),
    QUARNEX_KEY(choice_values, tables), QUARNEX_KEY(choice_values, columns)};

// The first rows and the columns `given` asks for, into `limits` and
// `kept` and, where it asks for them, `settings`: its "n_max" is NULL for
// every row, or the list limit_values describes; its "col_select" NULL for
// every column, or the list choice_values describes.
void read_choices(const option_values &given, row_limits &limits,
                  column_choice &kept, flatten_settings &settings) {
  if (given.n_max != R_NilValue) {
    limit_values n_max;
    walk_options(given.n_max, limit_keys, n_max, "the first rows");
    SEXP names = n_max.names;
    SEXP bounds = n_max.bounds;
    SEXP asked = n_max.asked;
    if (TYPEOF(names) != STRSXP || TYPEOF(bounds) != REALSXP ||
        XLENGTH(names) != XLENGTH(bounds) ||
        (asked != R_NilValue && TYPEOF(asked) != STRSXP))
      throw std::invalid_argument("internal error: n_max is not in shape");
    limits.others = static_cast<int64_t>(Rf_asReal(n_max.others));
    for (R_xlen_t i = 0; i < XLENGTH(names); ++i)
      limits.named[bytes_of(names, i)] =
          static_cast<int64_t>(REAL(bounds)[i]);
    limits.asked_met = asked == R_NilValue;
    for (R_xlen_t i = 0; asked != R_NilValue && i < XLENGTH(asked); ++i)
      limits.asked.push_back(bytes_of(asked, i));
    settings.limits = &limits;
  }
  if (given.col_select != R_NilValue) {
    choice_values chosen;
    walk_options(given.col_select, choice_keys, chosen, "the columns chosen");
    SEXP everywhere = chosen.everywhere;
    SEXP tables = chosen.tables;
    SEXP columns = chosen.columns;
    if ((everywhere != R_NilValue && TYPEOF(everywhere) != STRSXP) ||
        TYPEOF(tables) != STRSXP || TYPEOF(columns) != VECSXP ||
        XLENGTH(tables) != XLENGTH(columns))
      throw std::invalid_argument("internal error: col_select is not in shape");
    kept.all_elsewhere = everywhere == R_NilValue;
    for (R_xlen_t i = 0; everywhere != R_NilValue && i < XLENGTH(everywhere);
         ++i)
      kept.everywhere.insert(bytes_of(everywhere, i));
    for (R_xlen_t i = 0; i < XLENGTH(tables); ++i) {
      SEXP names = VECTOR_ELT(columns, i);
      if (TYPEOF(names) != STRSXP)
        throw std::invalid_argument(
            "internal error: col_select is not in shape");
      std::unordered_set<std::string> &of = kept.by_table[bytes_of(tables, i)];
      for (R_xlen_t j = 0; j < XLENGTH(names); ++j)
        of.insert(bytes_of(names, j));
    }
    settings.records.kept_columns = &kept;
  }
}

// The bytes of a source from `start` on, or UINT64_MAX where its size is
// not known (NA, or smaller than what was taken off).
uint64_t known_size(SEXP size, uint64_t start) {
  const double bytes = size == R_NilValue ? NA_REAL : Rf_asReal(size);
  if (!std::isfinite(bytes) || bytes < static_cast<double>(start))
    return UINT64_MAX;
  return static_cast<uint64_t>(bytes) - start;
}

// What a read is asked for, parsed in one place (parse_request()): the
// option list's values, what they set of the engine's settings, and R's
// options for the threads and the tuning knobs, read with them as the call
// starts. The settings point into it, so it stays where it is made.
struct read_request {
  read_request() = default;
  read_request(const read_request &) = delete;
  read_request &operator=(const read_request &) = delete;

  option_values given;
  flatten_settings settings;
  typed_read typed;
  row_limits limits;
  column_choice kept;
  std::unordered_set<std::string> chosen; // the tables asked for
  bool listing = false;
};

void parse_request(SEXP options, read_request &request) {
  option_values &given = request.given;
  walk_options(options, request_keys, given, "the options");
  flatten_settings &settings = request.settings;
  std::size_t threaded_cells = 0;
  read_tuning(given.threads, settings, threaded_cells);
  settings.missing_na = is_true(given.na);
  settings.records.attributes = is_true(given.attributes);
  request.listing = is_true(given.listing);
  read_types(given, request.typed, settings);
  request.typed.threaded_cells = threaded_cells;
  read_choices(given, request.limits, request.kept, settings);
  if (given.tables != R_NilValue) {
    if (TYPEOF(given.tables) != STRSXP)
      throw std::invalid_argument("internal error: the tables are not in shape");
    for (R_xlen_t i = 0; i < XLENGTH(given.tables); ++i)
      request.chosen.emplace(bytes_of(given.tables, i));
    settings.records.chosen = &request.chosen;
  }
}

} // namespace

namespace {

// What a read could not put in a cell, as the R functions word it: a list
// of the kinds met, their counts, where the first was and what it was; R's
// NULL when there was nothing.
SEXP unread_list(const unread_report &report, cetype_t encoding) {
  R_xlen_t n = 0;
  for (uint64_t c : report.count)
    n += c > 0;
  if (n == 0)
    return R_NilValue;
  return r_unwind_protect([&report, n, encoding] {
    SEXP kind = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP count = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP place = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP detail = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (int k = 0; k < unread_kinds; ++k) {
      if (report.count[k] == 0)
        continue;
      SET_STRING_ELT(kind, i, Rf_mkChar(unread_kind_names[k]));
      REAL(count)[i] = static_cast<double>(report.count[k]);
      SET_STRING_ELT(place, i, make_string(report.place[k], encoding));
      SET_STRING_ELT(detail, i, make_string(report.detail[k], encoding));
      ++i;
    }
    SEXP out = small_frame(
        {{"kind", kind}, {"count", count}, {"place", place}, {"detail", detail}},
        static_cast<int>(n));
    UNPROTECT(4);
    return out;
  });
}

// What a read gives the R functions, each part by its name; R's NULL for
// a part the read has not. `tables`: the data frames, by table; `present`:
// for a read of chosen tables, the names of every table met; `listing` and
// `seed`: a listing's tables and, for a read in parts, what its parts
// start from; `rows`: each table's rows after each file of several;
// `unread`: what the read could not put in a cell, which the R functions
// raise as one warning; `problems`: the cells that did not fit their
// types.
struct read_result {
  Rcpp::RObject tables, present, listing, seed, rows, unread, problems;
};

// The engine's tables into `into`: a read of chosen tables gives them
// with the names of every table met, and a typed read the cells that did
// not fit as the attribute "problems", which the result holds by name.
void take_tables(Rcpp::List out, bool chosen, read_result &into) {
  SEXP from = out;
  SEXP tables = chosen ? VECTOR_ELT(from, 0) : from;
  into.tables = tables;
  if (chosen)
    into.present = VECTOR_ELT(from, 1);
  into.problems = r_unwind_protect([from, tables] {
    SEXP key = Rf_install("problems");
    SEXP problems = Rf_getAttrib(from, key);
    if (problems == R_NilValue)
      problems = Rf_getAttrib(tables, key);
    if (problems != R_NilValue) {
      PROTECT(problems);
      Rf_setAttrib(from, key, R_NilValue);
      Rf_setAttrib(tables, key, R_NilValue);
      UNPROTECT(1);
    }
    return problems;
  });
}

void take_unread(const flattener &engine, cetype_t encoding,
                 read_result &into) {
  if (engine.unread().any())
    into.unread = unread_list(engine.unread(), encoding);
}

// The result as the named list the R functions read.
Rcpp::List named_result(const read_result &result) {
  const SEXP parts[] = {result.tables,  result.present, result.listing,
                        result.seed,    result.rows,    result.unread,
                        result.problems};
  static const char *const names[] = {"tables", "present", "listing", "seed",
                                      "rows",   "unread",  "problems"};
  constexpr R_xlen_t n = sizeof parts / sizeof parts[0];
  // The names are those of symbols, interned once: a symbol, never
  // collected, holds its name's string, which a lookup by its bytes would
  // find again at every call.
  static SEXP symbols[n] = {};
  return Rcpp::List(r_unwind_protect([&parts] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP given = Rf_allocVector(STRSXP, n);
    Rf_setAttrib(out, R_NamesSymbol, given);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!symbols[i])
        symbols[i] = Rf_install(names[i]);
      SET_VECTOR_ELT(out, i, parts[i]);
      SET_STRING_ELT(given, i, PRINTNAME(symbols[i]));
    }
    UNPROTECT(1);
    return out;
  }));
}

// The text in UTF-8, where some of it is in another encoding: marked
// latin1, or in a native encoding that is not UTF-8. R's NULL when it is
// UTF-8 already; `one_byte` says that every string converted took a byte
// a character.
SEXP text_in_utf8(SEXP x, bool &one_byte) {
  const R_xlen_t n = XLENGTH(x);
  int native_utf8 = -1; // not asked yet
  const auto converted = [&native_utf8, &one_byte](SEXP s) {
    if (s == NA_STRING)
      return false;
    const cetype_t ce = Rf_getCharCE(s);
    if (ce == CE_LATIN1)
      return true;
    if (ce != CE_NATIVE)
      return false;
    if (native_utf8 < 0)
      native_utf8 = native_encoding_is_utf8();
    if (native_utf8)
      return false;
    const char *c = CHAR(s);
    for (int k = 0, size = LENGTH(s); k < size; ++k) {
      if (static_cast<unsigned char>(c[k]) >= 0x80) {
        one_byte = one_byte && MB_CUR_MAX == 1;
        return true;
      }
    }
    return false;
  };
  one_byte = true;
  R_xlen_t first = 0;
  while (first < n && !converted(STRING_ELT(x, first)))
    ++first;
  if (first == n)
    return R_NilValue;
  return r_unwind_protect([x, n, first, &converted] {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(x, i);
      SET_STRING_ELT(out, i,
                     i == first || (i > first && converted(s))
                         ? Rf_mkCharCE(Rf_translateCharUTF8(s), CE_UTF8)
                         : s);
    }
    UNPROTECT(1);
    return out;
  });
}

} // namespace

Rcpp::List process_xml(Rcpp::CharacterVector x, SEXP options, bool report) {
  read_request request;
  parse_request(options, request);
  flatten_settings &settings = request.settings;
  bool one_byte = true;
  Rcpp::RObject converted(text_in_utf8(x, one_byte));
  SEXP text = x;
  if (converted != R_NilValue) {
    text = converted;
    settings.encoding = CE_UTF8;
    settings.converted = true;
    if (one_byte)
      settings.records.columns = column_units::one_byte_characters;
  }
  settings.text_bytes = text_bytes(text);
  settings.one_chunk = XLENGTH(text) == 1;
  with_thread_count(settings);
  piece_source source(text);
  flattener engine(source, settings);
  engine.read();
  Rcpp::List out = engine.tables();
  if (!report)
    return out;
  read_result result;
  take_tables(out, false, result);
  take_unread(engine, settings.encoding, result);
  return named_result(result);
}

namespace {

// A file's source from `fields` (its encoding, start, path, size and
// window, as read_xml_dump's options hold them); use_encoding() sets what
// its encoding asks of the settings: in what the columns of its errors are
// counted.
source_encoding encoding_of(const option_values &fields) {
  SEXP named = fields.encoding;
  return encoding_named(TYPEOF(named) == STRSXP && XLENGTH(named) == 1
                            ? CHAR(STRING_ELT(named, 0))
                            : "UTF-8");
}

void use_encoding(source_encoding encoding, flatten_settings &settings) {
  settings.converted = encoding != source_encoding::utf8;
  settings.records.columns = column_units::bytes;
  if (encoding == source_encoding::utf16le ||
      encoding == source_encoding::utf16be)
    settings.records.columns = column_units::utf16;
  else if (settings.converted)
    settings.records.columns = column_units::one_byte_characters;
}

// A read that leaves columns out keeps few of a window's cells, so the
// windows held are most of what it holds: it reads in windows of half the
// size asked for, and as many bytes ahead.
std::unique_ptr<window_source>
source_of(const option_values &fields, bool leaves_columns_out,
          std::shared_ptr<window_stock> stock = nullptr) {
  SEXP path = fields.path;
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1)
    path = R_NilValue;
  const uint64_t start =
      static_cast<uint64_t>(Rf_asReal(fields.start));
  return std::make_unique<window_source>(
      fields.read, fields.on_error, encoding_of(fields), start,
      path == R_NilValue ? std::string() : std::string(CHAR(STRING_ELT(path, 0))),
      known_size(fields.size, start),
      std::max<std::size_t>(
          1, static_cast<std::size_t>(Rf_asInteger(fields.window)) >>
                 (leaves_columns_out ? 1 : 0)),
      std::move(stock));
}

// Each table's rows after each text of a read of several, by text: an
// integer vector per text, of the tables in the catalogue's order then.
SEXP rows_by_text(const flattener &engine) {
  const auto &rows = engine.rows_by_text();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(rows.size())));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SEXP counts = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rows[k].size()));
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), counts);
    std::copy(rows[k].begin(), rows[k].end(), INTEGER(counts));
  }
  UNPROTECT(1);
  return out;
}

// What an error calls the dump: "file 'x.xml'", as the function `name` of
// the options gives it, only once there is an error to name it in.
std::string source_name(const option_values &options) {
  SEXP name = options.name;
  if (name == R_NilValue)
    return "the dump";
  SEXP given = r_unwind_protect([name] {
    SEXP out = Rf_eval(PROTECT(Rf_lang1(name)), R_GlobalEnv);
    UNPROTECT(1);
    return out;
  });
  if (TYPEOF(given) != STRSXP || XLENGTH(given) != 1)
    return "the dump";
  return CHAR(STRING_ELT(given, 0));
}

} // namespace

namespace {

Rcpp::List read_dump(read_request &request);

} // namespace

// A document that is not the one a first pass found is the error of R's
// function `changed(message)`, raised once the engine is gone. The first
// file's `read` and `on_error` come in the options, too.
Rcpp::List read_xml_dump(SEXP, SEXP, SEXP options) {
  read_request request;
  parse_request(options, request);
  std::string message;
  try {
    return read_dump(request);
  } catch (const dump_changed &changed) {
    message = changed.what();
  }
  SEXP changed = request.given.changed;
  if (changed == R_NilValue)
    throw std::runtime_error("the dump changed while it was read: " + message);
  r_unwind_protect([changed, &message] {
    SEXP text = PROTECT(Rf_ScalarString(make_string(message, CE_UTF8)));
    SEXP call = PROTECT(Rf_lang2(changed, text));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return R_NilValue;
  });
  throw std::logic_error("internal error: a change was not raised");
}

SEXP unread_kinds_names() {
  return r_unwind_protect([] {
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, unread_kinds));
    for (int k = 0; k < unread_kinds; ++k)
      SET_STRING_ELT(kinds, k, Rf_mkChar(unread_kind_names[k]));
    UNPROTECT(1);
    return kinds;
  });
}

namespace {

// The guessed columns a first pass settled as logical, integer or double,
// whose cells a batch can parse as it reads them: by table and by the
// first column of each name, which a name's cells go to.
settled_columns numbers_settled(const catalogue_seed &seed) {
  settled_columns out;
  for (std::size_t t = 0; t < seed.tables.size() && t < seed.settled.size();
       ++t) {
    if (seed.settled[t].empty())
      continue;
    std::unordered_map<std::string, settled_type> first;
    for (std::size_t j = 0;
         j < seed.columns[t].size() && j < seed.settled[t].size(); ++j)
      first.emplace(seed.columns[t][j], seed.settled[t][j]);
    std::unordered_map<std::string, settled_type> &numbers =
        out[seed.tables[t]];
    for (const auto &column : first)
      if (column.second == settled_type::logical ||
          column.second == settled_type::integer ||
          column.second == settled_type::real)
        numbers.insert(column);
  }
  return out;
}

// The tables a read made, or the listing and, with `seeding`, the seed.
void take_engine_result(flattener &engine, bool chosen, bool listing,
                        bool seeding, read_result &into) {
  if (!listing) {
    take_tables(engine.tables(), chosen, into);
    return;
  }
  Rcpp::List out = engine.listing(seeding);
  into.listing = seeding ? VECTOR_ELT(out, 0) : SEXP(out);
  if (seeding)
    into.seed = VECTOR_ELT(out, 1);
}

Rcpp::List read_dump(read_request &request) {
  const option_values &given = request.given;
  flatten_settings &settings = request.settings;
  const typed_read &typed = request.typed;
  // Strings from files are UTF-8 whatever their encoding was, and marked so.
  settings.encoding = CE_UTF8;
  const bool listing = request.listing;
  settings.records.keep_cells = !listing;
  // A listing that seeds a read in parts settles the guessed columns over
  // the whole dump; a read in parts starts every part from that seed.
  const bool seeding = listing && is_true(given.seed);
  catalogue_seed seed;
  settled_columns settled;
  if (!listing && given.seed != R_NilValue) {
    seed = seed_of(given.seed);
    settings.seed = &seed;
    settled = numbers_settled(seed);
    settings.records.settled = &settled;
  }

  // A listing looks at values only to settle guessed columns; otherwise
  // it is the untyped listing, which makes nothing of them.
  if (listing) {
    settings.records.record_order = false;
    settings.records.settle = seeding && settings.typed &&
                              typed.spec.may_guess();
    if (!settings.records.settle) {
      settings.typed = nullptr;
      settings.records.types = nullptr;
    }
  }

  // Several files: `next_file()` gives the next one's fields, or NULL, and
  // the threads go by the size of them all.
  SEXP next_file = given.next_file;
  use_encoding(encoding_of(given), settings);
  // Files read one after another take their windows from one stock, so
  // that each file's windows need not be allocated and faulted in anew.
  std::shared_ptr<window_stock> stock;
  if (next_file != R_NilValue)
    stock = std::make_shared<window_stock>();
  std::unique_ptr<window_source> first =
      source_of(given, settings.records.kept_columns != nullptr, stock);
  window_source *current = first.get();
  settings.text_bytes = next_file == R_NilValue
                            ? first->size()
                            : known_size(given.total_size, 0);
  with_thread_count(settings);
  // For a text worth no thread, the calling thread reads, too.
  const auto read_ahead = [&settings](window_source &source) {
    if (threads_for_text(settings, source.size()) > 1)
      source.read_ahead();
  };
  read_ahead(*first);

  // The bar counts the file's bytes: those of batches parsed, scaled back
  // from the converted text's.
  SEXP progress = given.progress;
  Rcpp::RObject progress_call;
  if (progress != R_NilValue) {
    progress_call = r_unwind_protect(
        [progress] { return Rf_lang3(progress, R_NilValue, R_NilValue); });
    SEXP call = progress_call;
    settings.progress = [call, &current](uint64_t bytes, bool making) {
      double done = static_cast<double>(bytes);
      if (current->bytes_given() > 0)
        done *= static_cast<double>(current->bytes_read()) /
                static_cast<double>(current->bytes_given());
      r_unwind_protect([call, done, making] {
        SETCADR(call, Rf_ScalarReal(done));
        SETCADDR(call, Rf_ScalarLogical(making));
        return Rf_eval(call, R_GlobalEnv);
      });
    };
  }
  // A read in parts hands each part's tables to `on_part`, which returns
  // FALSE to end the read.
  SEXP on_part = given.on_part;
  Rcpp::RObject part_call;
  // A read that may fit in one part cuts its batches as the read in parts
  // would, so that it gives up exactly where that read's first part ends.
  const bool one_part = on_part == R_NilValue && !listing &&
                        next_file == R_NilValue && is_true(given.one_part);
  if (on_part != R_NilValue || one_part) {
    settings.part_bytes = static_cast<uint64_t>(
        std::max(1.0, Rf_asReal(given.part_bytes)));
    settings.one_part = one_part;
    // A part ends where a batch does.
    settings.batch_bytes = static_cast<std::size_t>(std::min<uint64_t>(
        settings.batch_bytes, settings.part_bytes));
  }
  if (on_part != R_NilValue) {
    part_call =
        r_unwind_protect([on_part] { return Rf_lang2(on_part, R_NilValue); });
    SEXP call = part_call;
    const bool chosen = settings.records.chosen != nullptr;
    settings.on_part = [call, chosen](Rcpp::List tables) {
      read_result part;
      take_tables(tables, chosen, part);
      Rcpp::List named = named_result(part);
      SEXP given = named;
      bool go_on = true;
      r_unwind_protect([call, given, &go_on] {
        SETCADR(call, given);
        SEXP out = Rf_eval(call, R_GlobalEnv);
        SETCADR(call, R_NilValue);
        go_on = !(TYPEOF(out) == LGLSXP && XLENGTH(out) == 1 &&
                  LOGICAL(out)[0] == FALSE);
        return R_NilValue;
      });
      return go_on;
    };
    SEXP rows_in = given.rows_in;
    if (rows_in != R_NilValue)
      settings.rows_in = bytes_of(rows_in, 0);
  }
  flattener engine(*first, settings);
  if (next_file == R_NilValue) {
    try {
      engine.read();
    } catch (const rapidxml::parse_error &e) {
      throw_parse_error(source_name(given) + ": " + e.what());
    }
    // A read in parts has handed every part over; what it could not put
    // in a cell, over all of them, is what it returns.
    read_result result;
    // One part's read that met more gives nothing: no listing either.
    if (one_part && engine.gave_up())
      return named_result(result);
    if (one_part)
      result.listing = make_listing(engine.catalogue(), settings.encoding);
    if (on_part == R_NilValue)
      take_engine_result(engine, settings.records.chosen != nullptr, listing,
                       seeding, result);
    take_unread(engine, settings.encoding, result);
    return named_result(result);
  }

  std::vector<std::string> names;
  SEXP given_names = given.file_names;
  for (R_xlen_t k = 0; k < Rf_xlength(given_names); ++k)
    names.emplace_back(CHAR(STRING_ELT(given_names, k)));
  Rcpp::RObject next_call =
      r_unwind_protect([next_file] { return Rf_lang1(next_file); });
  // A file's source lasts until the next file's has taken its place.
  std::unique_ptr<window_source> later, spent;
  Rcpp::RObject fields_list;
  option_values fields;
  const auto next = [&]() -> text_source * {
    spent = std::move(later);
    SEXP call = next_call;
    fields_list =
        r_unwind_protect([call] { return Rf_eval(call, R_GlobalEnv); });
    if (fields_list == R_NilValue)
      return nullptr;
    fields = option_values();
    walk_options(fields_list, file_keys, fields, "a file's fields");
    later = source_of(fields, settings.records.kept_columns != nullptr, stock);
    read_ahead(*later);
    return later.get();
  };
  const auto begin = [&] {
    use_encoding(encoding_of(fields), settings);
    current = later.get();
  };
  engine.read_each(next, begin, std::move(names));
  stock->close();
  read_result result;
  take_engine_result(engine, settings.records.chosen != nullptr, listing,
                       seeding, result);
  result.rows = r_unwind_protect([&engine] { return rows_by_text(engine); });
  take_unread(engine, settings.encoding, result);
  return named_result(result);
}

} // namespace

} // namespace quarnex
