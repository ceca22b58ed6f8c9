#include "interrupts.h"
#include "quarnex.h"
#include "r_objects.h"
#include "r_unwind.h"

// The parser's node pool grows in blocks of this size (see pool_block).
#define RAPIDXML_DYNAMIC_POOL_SIZE (4 * 1024 * 1024)
#include <rapidxml.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using xml_node = rapidxml::xml_node<char>;

// rapidxml descends recursively, one set of stack frames per level of
// elements, so a hostile document could exhaust the C stack and take R down
// with it. Each level costs a few hundred bytes at most; this keeps the worst
// case near a megabyte while leaving room for any real table dump. The
// message is a literal because rapidxml::parse_error keeps only a pointer.
#define QUARNEX_MAX_DEPTH 5000
#define QUARNEX_STRINGIFY(x) #x
#define QUARNEX_TO_STRING(x) QUARNEX_STRINGIFY(x)
constexpr int max_depth = QUARNEX_MAX_DEPTH;
constexpr const char *too_deep =
    "document is nested too deeply: more than " QUARNEX_TO_STRING(
        QUARNEX_MAX_DEPTH) " levels of elements";

// R's strings and vectors are indexed by 32-bit integers.
constexpr std::size_t max_r_string = INT_MAX;

// A dump of N bytes makes several times N bytes of parser nodes. The
// parser's own blocks of 64 KiB would mean thousands of allocations for a
// large dump; blocks of 4 MiB mean a few hundred. The parser asks for a
// block every few thousand records, which is also the only moment a long
// parse can be asked to stop: the parser lets its allocator throw, and
// unwinds from any depth as it does for a syntax error.
void *pool_block(std::size_t size) {
  Rcpp::checkUserInterrupt();
  return ::operator new(size);
}

void free_pool_block(void *block) { ::operator delete(block); }

std::string_view name_of(const xml_node *n) {
  return {n->name(), n->name_size()};
}

std::string quoted(std::string_view s) {
  constexpr std::size_t shown = 60;
  std::string out = "'";
  out.append(s.substr(0, shown));
  if (s.size() > shown)
    out.append("...");
  return out + "'";
}

} // namespace

// A list of names in the order they were added. Repeats are allowed, and
// every position remembers where its name first occurs, so that lookups by
// name cost the same however long the list grows.
struct name_list {
  struct places {
    int32_t first;
    std::vector<int32_t> later; // ascending; empty unless the name repeats
  };
  std::vector<std::string_view> names;
  std::vector<int32_t> first_of;
  std::unordered_map<std::string_view, places> index;
};

namespace {

int32_t append(name_list &list, std::string_view name) {
  if (list.names.size() >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("more than 2147483647 tables or columns");
  if (name.size() > max_r_string)
    throw std::length_error("a table or column name is longer than R's "
                            "string limit of 2147483647 bytes");
  const int32_t pos = static_cast<int32_t>(list.names.size());
  auto found = list.index.try_emplace(name, name_list::places{pos, {}});
  if (!found.second)
    found.first->second.later.push_back(pos);
  list.names.push_back(name);
  list.first_of.push_back(found.first->second.first);
  return pos;
}

} // namespace

// The position of an entry equal to `name`, searching from `hint` to the end
// and then from the start; -1 when there is none. Records of one table mostly
// list their fields in the same order, so passing the position after the
// previous match usually finds the entry at once, without hashing.
int32_t find_position(const name_list &list, std::string_view name,
                      int32_t hint) {
  const int32_t n = static_cast<int32_t>(list.names.size());
  if (n == 0)
    return -1;
  const int32_t start = std::max(std::min(hint, n - 1), 0);
  if (list.names[start] == name)
    return start;
  auto found = list.index.find(name);
  if (found == list.index.end())
    return -1;
  const name_list::places &at = found->second;
  if (at.first >= start)
    return at.first;
  auto later = std::lower_bound(at.later.begin(), at.later.end(), start);
  return later != at.later.end() ? *later : at.first;
}

bool column_is_id(std::string name) {
  // Names too short to end in "_id" ("id", "x", the empty name of text beside
  // the fields) are ordinary character columns.
  return name.size() >= 3 && name.compare(name.size() - 3, 3, "_id") == 0;
}

namespace {

struct catalogue {
  name_list table_names;
  std::vector<int32_t> row_counts;
  std::vector<name_list> table_columns;
};

std::unique_ptr<char[]> join_text(const Rcpp::CharacterVector &x,
                                  std::size_t &size) {
  const R_xlen_t n = x.size();
  size = 0;
  for (R_xlen_t i = 0; i < n; ++i)
    size += static_cast<std::size_t>(LENGTH(STRING_ELT(x, i)));
  std::unique_ptr<char[]> text(new char[size + 1]);
  char *out = text.get();
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP piece = STRING_ELT(x, i);
    const std::size_t len = static_cast<std::size_t>(LENGTH(piece));
    std::memcpy(out, CHAR(piece), len);
    out += len;
  }
  *out = '\0';
  return text;
}

// Walks the text by the parser's own grammar, but with a counter in place of
// recursion, and refuses it before parsing if elements nest deeper than
// max_depth. On any syntax error the walk simply stops: the parser then
// reports that error, and it cannot have descended deeper than the walk had
// already checked. The character classes are the parser's own tables, so both
// read every tag the same way.
void check_nesting(char *text, const char *end) {
  using tables = rapidxml::internal::lookup_tables<0>;
  auto is_space = [](char c) {
    return tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
  };
  auto is_name = [](char c) {
    return tables::lookup_node_name[static_cast<unsigned char>(c)] != 0;
  };
  auto is_attribute_name = [](char c) {
    return tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
  };
  // The text holds no zero byte before `end`, so a search that runs to the
  // end is exactly the parser's "unexpected end of data".
  auto skip_past = [end](char *from, std::string_view what) -> char * {
    std::string_view rest(from, static_cast<std::size_t>(end - from));
    std::size_t at = rest.find(what);
    return at == std::string_view::npos ? nullptr : from + at + what.size();
  };

  char *p = text;
  if (end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xEF &&
      static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  int depth = 0;
  interrupt_clock clock;
  while (p) {
    clock.tick();
    while (is_space(*p))
      ++p;
    if (*p == '\0')
      return;
    if (*p != '<') {
      if (depth == 0)
        return;
      p = static_cast<char *>(
          std::memchr(p, '<', static_cast<std::size_t>(end - p)));
      continue;
    }
    if (depth > 0 && p[1] == '/') {
      p += 2;
      while (is_name(*p))
        ++p;
      while (is_space(*p))
        ++p;
      if (*p != '>')
        return;
      ++p;
      --depth;
      continue;
    }
    char *open = p++;
    if (*p == '?') {
      p = skip_past(p + 1, "?>");
    } else if (*p == '!') {
      if (p[1] == '-' && p[2] == '-') {
        p = skip_past(p + 3, "-->");
      } else if (p[1] == '[' && std::strncmp(p + 2, "CDATA[", 6) == 0) {
        p = skip_past(p + 8, "]]>");
      } else if (p[1] == 'D' && std::strncmp(p + 2, "OCTYPE", 6) == 0 &&
                 is_space(p[8])) {
        p += 9;
        while (*p != '>') {
          if (*p == '\0')
            return;
          if (*p++ == '[') {
            for (int brackets = 1; brackets > 0; ++p) {
              if (*p == '\0')
                return;
              if (*p == '[')
                ++brackets;
              else if (*p == ']')
                --brackets;
            }
          }
        }
        ++p;
      } else {
        p = skip_past(p + 1, ">");
      }
    } else {
      char *name = p;
      while (is_name(*p))
        ++p;
      if (p == name)
        return;
      while (is_space(*p))
        ++p;
      while (is_attribute_name(*p)) {
        while (is_attribute_name(*p))
          ++p;
        while (is_space(*p))
          ++p;
        if (*p != '=')
          return;
        ++p;
        while (is_space(*p))
          ++p;
        const char quote = *p;
        if (quote != '"' && quote != '\'')
          return;
        ++p;
        p = static_cast<char *>(
            std::memchr(p, quote, static_cast<std::size_t>(end - p)));
        if (!p)
          return;
        ++p;
        while (is_space(*p))
          ++p;
      }
      if (*p == '>') {
        ++p;
        if (++depth > max_depth)
          throw rapidxml::parse_error(too_deep, open);
      } else if (p[0] == '/' && p[1] == '>') {
        p += 2;
      } else {
        return;
      }
    }
  }
}

// "line 3, column 7 (byte offset 41)" for a position in the joined text. The
// parser has rewritten the buffer in place by now, so lines are counted in
// the caller's pieces, which are untouched.
std::string describe_position(const Rcpp::CharacterVector &x,
                              std::size_t offset) {
  std::size_t line = 1, line_start = 0, seen = 0;
  for (R_xlen_t i = 0, n = x.size(); i < n && seen < offset; ++i) {
    SEXP piece = STRING_ELT(x, i);
    const char *s = CHAR(piece);
    const std::size_t len =
        std::min(static_cast<std::size_t>(LENGTH(piece)), offset - seen);
    for (std::size_t j = 0; j < len; ++j) {
      if (s[j] == '\n') {
        ++line;
        line_start = seen + j + 1;
      }
    }
    seen += len;
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1) + " (byte offset " +
         std::to_string(offset) + ")";
}

// rapidxml::parse_error holds only a pointer to its message, and the entry
// frame reads the message after this call's stack is gone. R_alloc memory
// lives until R leaves the .Call, however it leaves, so it outlives the throw
// without anything to free.
[[noreturn]] void throw_located(const rapidxml::parse_error &error,
                                const Rcpp::CharacterVector &x,
                                const char *text) {
  const char *where = error.where<char>();
  const std::string message =
      std::string(error.what()) + " at " +
      describe_position(x, static_cast<std::size_t>(where - text));
  char *kept = nullptr;
  r_unwind_protect([&message, &kept] {
    kept = R_alloc(message.size() + 1, 1);
    std::memcpy(kept, message.c_str(), message.size() + 1);
    return R_NilValue;
  });
  throw rapidxml::parse_error(kept, const_cast<char *>(where));
}

// Finds a record's table. Runs of one table skip the search, and the next
// table after the previous one is tried first, which suits round-robin dumps.
struct table_finder {
  std::string_view previous_name;
  int32_t previous = -1;

  int32_t operator()(const name_list &tables, std::string_view name) {
    if (previous < 0 || name != previous_name)
      previous = find_position(tables, name, previous + 1);
    previous_name = name;
    return previous;
  }
};

catalogue build_catalogue(const xml_node *root) {
  catalogue cat;
  if (!root)
    return cat;
  table_finder find_table;
  interrupt_clock clock;
  for (const xml_node *record = root->first_node(); record;
       record = record->next_sibling()) {
    clock.tick();
    const std::string_view name = name_of(record);
    int32_t t = find_table(cat.table_names, name);
    if (t < 0) {
      t = append(cat.table_names, name);
      find_table.previous = t;
      cat.row_counts.push_back(1);
      cat.table_columns.emplace_back();
      name_list &columns = cat.table_columns.back();
      for (const xml_node *field = record->first_node(); field;
           field = field->next_sibling()) {
        clock.tick();
        append(columns, name_of(field));
      }
      continue;
    }
    name_list &columns = cat.table_columns[t];
    int32_t hint = 0;
    for (const xml_node *field = record->first_node(); field;
         field = field->next_sibling()) {
      clock.tick();
      const std::string_view field_name = name_of(field);
      int32_t j = find_position(columns, field_name, hint);
      if (j < 0)
        j = append(columns, field_name);
      hint = j + 1;
    }
    if (cat.row_counts[t] == INT_MAX)
      throw std::length_error("table " + quoted(name) +
                              " has more than 2147483647 rows");
    ++cat.row_counts[t];
  }
  return cat;
}

// The integer in a text, read as atoi reads it (leading white space, a sign,
// decimal digits up to the first other character, 0 when there are none).
// atoi leaves overflow undefined; here it saturates at +-2147483647, which
// also keeps R's NA (-2147483648) out of the result.
int parse_id(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
    ++s;
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+')
    ++s;
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

SEXP make_string(std::string_view s) {
  return Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_NATIVE);
}

void set_names(SEXP x, const name_list &list, bool rename_index) {
  const R_xlen_t n = static_cast<R_xlen_t>(list.names.size());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string_view name = list.names[i];
    // A column called "index" is returned as "index2"; table names stay.
    SET_STRING_ELT(
        names, i,
        make_string(rename_index && name == "index" ? "index2" : name));
  }
  Rf_setAttrib(x, R_NamesSymbol, names);
  UNPROTECT(1);
}

struct column_slot {
  bool is_id = false;
  SEXP vector = R_NilValue;
  int *ints = nullptr; // the cells of an id column
};

// Everything the fill needs besides the catalogue, set up in advance so that
// the R-facing part allocates no C++ memory.
struct layout {
  std::vector<std::size_t> first_slot; // per table, into `slots`
  std::vector<column_slot> slots;      // per column of every table
  std::vector<int32_t> next_row;       // per table
};

layout plan_layout(const catalogue &cat) {
  layout plan;
  const std::size_t n_tables = cat.row_counts.size();
  plan.first_slot.resize(n_tables);
  plan.next_row.assign(n_tables, 0);
  std::size_t n_slots = 0;
  for (std::size_t t = 0; t < n_tables; ++t) {
    plan.first_slot[t] = n_slots;
    n_slots += cat.table_columns[t].names.size();
  }
  plan.slots.resize(n_slots);
  for (std::size_t t = 0; t < n_tables; ++t) {
    const name_list &columns = cat.table_columns[t];
    for (std::size_t j = 0; j < columns.names.size(); ++j)
      plan.slots[plan.first_slot[t] + j].is_id =
          column_is_id(std::string(columns.names[j]));
  }
  return plan;
}

struct oversized_value {
  std::size_t bytes = 0;
  int32_t table = 0, column = 0, row = 0;
};

// Allocates every data frame at its final size, then fills the cells in a
// second walk over the records. This runs under r_unwind_protect, so each new
// R object goes straight into the protected result instead of into a handle.
void fill_tables(SEXP result, const catalogue &cat, const xml_node *root,
                 layout &plan, bool may_hold_zero, oversized_value &oversized) {
  const int32_t n_tables = static_cast<int32_t>(cat.row_counts.size());
  set_names(result, cat.table_names, false);
  for (int32_t t = 0; t < n_tables; ++t) {
    const name_list &columns = cat.table_columns[t];
    const R_xlen_t n_columns = static_cast<R_xlen_t>(columns.names.size());
    const int32_t n_rows = cat.row_counts[t];
    SEXP frame = Rf_allocVector(VECSXP, n_columns);
    SET_VECTOR_ELT(result, t, frame);
    for (R_xlen_t j = 0; j < n_columns; ++j) {
      column_slot &slot = plan.slots[plan.first_slot[t] + j];
      slot.vector = Rf_allocVector(slot.is_id ? INTSXP : STRSXP, n_rows);
      SET_VECTOR_ELT(frame, j, slot.vector);
      if (slot.is_id) {
        slot.ints = INTEGER(slot.vector);
        std::fill_n(slot.ints, n_rows, 0);
      }
    }
    set_compact_row_names(frame, n_rows);
    set_names(frame, columns, true);
    set_attribute(frame, R_ClassSymbol, Rf_mkString("data.frame"));
  }

  if (!root)
    return;
  table_finder find_table;
  interrupt_clock clock;
  for (const xml_node *record = root->first_node(); record;
       record = record->next_sibling()) {
    clock.tick();
    const int32_t t = find_table(cat.table_names, name_of(record));
    const int32_t row = plan.next_row[t]++;
    const name_list &columns = cat.table_columns[t];
    const column_slot *slots = plan.slots.data() + plan.first_slot[t];
    int32_t hint = 0;
    for (const xml_node *field = record->first_node(); field;
         field = field->next_sibling()) {
      clock.tick();
      const int32_t j = find_position(columns, name_of(field), hint);
      hint = j + 1;
      // A repeated column name always means its first column.
      const column_slot &slot = slots[columns.first_of[j]];
      if (slot.is_id) {
        slot.ints[row] = parse_id(field->value());
        continue;
      }
      std::size_t size = field->value_size();
      // "&#0;" puts a zero byte inside a value; R's strings end there.
      if (may_hold_zero)
        size = strnlen(field->value(), size);
      if (size > max_r_string) {
        oversized = {size, t, columns.first_of[j], row};
        return;
      }
      SET_STRING_ELT(slot.vector, row, make_string({field->value(), size}));
    }
  }
}

} // namespace

Rcpp::List process_xml(Rcpp::CharacterVector x) {
  std::size_t size = 0;
  std::unique_ptr<char[]> text = join_text(x, size);
  // Only a character reference can put a zero byte into a value; R's strings
  // never hold one.
  const bool may_hold_zero =
      std::string_view(text.get(), size).find("&#") != std::string_view::npos;

  auto doc = std::make_unique<rapidxml::xml_document<char>>();
  doc->set_allocator(pool_block, free_pool_block);
  try {
    check_nesting(text.get(), text.get() + size);
    doc->parse<0>(text.get());
  } catch (const rapidxml::parse_error &error) {
    throw_located(error, x, text.get());
  }

  // A text without any element (empty, or only comments and declarations)
  // holds no tables.
  const xml_node *root = doc->first_node();
  const catalogue cat = build_catalogue(root);
  layout plan = plan_layout(cat);

  const R_xlen_t n_tables = static_cast<R_xlen_t>(cat.row_counts.size());
  Rcpp::List result(r_unwind_protect(
      [n_tables] { return Rf_allocVector(VECSXP, n_tables); }));
  oversized_value oversized;
  r_unwind_protect([&] {
    fill_tables(result, cat, root, plan, may_hold_zero, oversized);
    return R_NilValue;
  });
  if (oversized.bytes > 0) {
    const std::size_t t = static_cast<std::size_t>(oversized.table);
    throw std::length_error(
        "the value in table " + quoted(cat.table_names.names[t]) + ", column " +
        quoted(cat.table_columns[t].names[oversized.column]) + ", row " +
        std::to_string(oversized.row + 1) + " holds " +
        std::to_string(oversized.bytes) +
        " bytes, more than R's string limit of 2147483647");
  }
  return result;
}
