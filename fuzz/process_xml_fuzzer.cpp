// libFuzzer harness for process_xml() and the streaming reader behind
// read_xml_tables(). It calls the package's .Call frames in an embedded R,
// so the R objects a call builds and the conditions its failures become are
// exercised along with the parsing.
//
// An input is a short header and then the text. The first byte's low seven
// bits pick one, two or three pieces (bits % 3 + 1); each cut between pieces
// takes two more header bytes, big-endian, modulo the text length + 1, so the
// fuzzer moves piece boundaries through tags and entities too. R strings
// cannot hold a zero byte, so zeros in the text are dropped before anything
// else.
//
// When the first byte's top bit is set, the three bytes after it choose how
// the engine is run. The first gives the threads (byte % 4 + 1); when
// byte / 4 is odd, it has the text read by the streaming reader's frame, in
// windows of the size the third byte gives (1 to 255 bytes; 0 for one
// window), instead of given to process_xml() in pieces; when byte / 8 is
// odd, it lets the repeats below go on to 256 KiB, past the size of the
// engine's own batches and of the pieces it reads where they are; and when
// byte / 16 is odd too, the streaming reader gets the zero bytes of the
// text, which it must report, at the first one's offset, wherever the text
// fails or succeeds otherwise; and when it is 128 or more, the text is read
// again with the types that byte / 32 % 4 picks, and that read is checked
// against R's own conversions of the first read's tables. The second gives the
// size past which a batch of records ends (1 to 255 bytes; 0 leaves the
// engine's own size). Either size is raised to a 1024th of the text where
// that is more. Without the bit, the text goes in pieces to
// process_xml() and both options are left unset, as a user leaves them. The
// inputs kept from before there were settings all have the bit clear, so
// they read as they always did.
//
// When the low bits / 3 are odd, six more header bytes repeat a part of the
// text: a count, then two offsets (modulo the text length + 1) that bound the
// part. The repeats stop where the text would pass 64 KiB (or 256 KiB, as
// the settings allow). This is how the fuzzer reaches nesting past the
// library's limit of 5000 levels from short inputs, with comments,
// attributes and the like at every level.
//
// Every result is compared with a plain model of the flattening worked out
// here from a separate parse of the joined text, its report of what it could
// not put in a cell included, and every failure must be a classed condition
// whose message the model predicts. Anything else aborts, which libFuzzer
// reports as a crash and saves the input for.

#define R_NO_REMAP
#define CSTACK_DEFNS
#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

// The model parses with its own copy of the parser's code, in a namespace
// of its own: this file is built without coverage instrumentation, so that
// libFuzzer counts the library's paths alone, and with the same names the
// linker would fold the model's parser into the library's instrumented one.
#include <cassert>
#include <cstdlib>
#include <exception>
#include <new>
namespace model {
#include <rapidxml.hpp>
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define FUZZ_LEAK_SCANS 1
#endif
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern "C" SEXP quarnex_read_text(SEXP x, SEXP options);
extern "C" SEXP quarnex_read_xml(SEXP read, SEXP on_error, SEXP options);

// Not in R's public headers, but exported by libR: the height of the
// protection stack. .Call would warn about an imbalance; calling the frame
// directly, the harness has to look itself.
extern "C" int R_PPStackTop;

#ifndef FUZZ_R_HOME
#define FUZZ_R_HOME "/usr/lib/R"
#endif

namespace {

bool use_model = true;

// The library refuses documents whose elements nest deeper than this, with
// this message and where the first level too many starts.
constexpr int max_depth = 5000;
const std::string too_deep_prefix = "document is nested too deeply: more than " +
                                    std::to_string(max_depth) +
                                    " levels of elements";
// Repeats stop short of this size, or of the longer one when the settings
// ask for it.
constexpr std::size_t max_repeated_text = 65536;
constexpr std::size_t max_long_text = 4 * max_repeated_text;

// How the engine runs one input: 0 leaves an option unset; a window size
// of 0 means the text goes to process_xml() instead.
struct settings {
  int threads = 0;
  int batch_bytes = 0;
  int window_bytes = 0;
  // The types of a second, typed call: 0 for none, else an index into
  // type_names.
  int types = 0;
};

const char *const type_names[] = {"", "guess", "factor", "integer",
                                  "logical"};

// The current input's, for the report of a finding.
settings current;

[[noreturn]] void fail(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("process_xml fuzzer: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fprintf(stderr,
               "process_xml fuzzer: with quarnex.threads %d, "
               "quarnex.test_batch_bytes %d (0: unset), windows of %d bytes "
               "(0: pieces to process_xml), types '%s' (none: '')\n",
               current.threads, current.batch_bytes, current.window_bytes,
               type_names[current.types]);
  std::abort();
}

// Evaluates R code at start-up, where any error is fatal.
void eval_or_die(const char *code) {
  SEXP text = PROTECT(Rf_mkString(code));
  SEXP parse = PROTECT(Rf_lang2(Rf_install("parse"), R_NilValue));
  SEXP args = CDR(parse);
  SETCAR(args, text);
  SET_TAG(args, Rf_install("text"));
  int failed = 0;
  SEXP exprs = PROTECT(R_tryEval(parse, R_GlobalEnv, &failed));
  if (failed)
    fail("cannot parse R code: %s", code);
  for (R_xlen_t i = 0; i < XLENGTH(exprs); ++i) {
    R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    if (failed)
      fail("R code failed at start-up: %s", code);
  }
  UNPROTECT(3);
}

std::string_view view_of(SEXP charsxp) {
  return {CHAR(charsxp), static_cast<std::size_t>(LENGTH(charsxp))};
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return s.size() > 80 ? out + "..." : out;
}

bool ends_in_id(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == "_id";
}

bool has_class(SEXP x, const char *name) {
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP)
    return false;
  for (R_xlen_t i = 0; i < XLENGTH(klass); ++i)
    if (std::strcmp(CHAR(STRING_ELT(klass, i)), name) == 0)
      return true;
  return false;
}

// What atoi gives, except that it saturates at +-2147483647 where atoi's
// result is undefined. Only the C locale's white space is skipped.
int expected_id(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::strchr(" \t\n\v\f\r", s[i]) && s[i] != '\0')
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    negative = s[i++] == '-';
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (s[i] - '0'), INT_MAX);
  return static_cast<int>(negative ? -value : value);
}

using xml_node = model::rapidxml::xml_node<char>;
using xml_attribute = model::rapidxml::xml_attribute<char>;
namespace rx = model::rapidxml;

// The model parses as the library does: a closing tag must name the element
// it closes. A second parse that expands nothing and writes nothing into its
// buffer shows each text and attribute value as it is written.
constexpr int model_flags = rx::parse_validate_closing_tags;
constexpr int raw_flags = model_flags | rx::parse_no_entity_translation |
                          rx::parse_no_string_terminators;

std::string_view name_of(const xml_node *n) {
  return {n->name(), n->name_size()};
}

// Whether atoi reads the whole of `s`: a number within R's integer range
// with white space around it at most, or white space alone.
bool id_read_whole(std::string_view s) {
  std::size_t i = 0;
  const auto space = [&s](std::size_t k) {
    return k < s.size() && std::strchr(" \t\n\v\f\r", s[k]) && s[k] != '\0';
  };
  while (space(i))
    ++i;
  if (i == s.size())
    return true;
  const bool negative = s[i] == '-';
  if (s[i] == '+' || s[i] == '-')
    ++i;
  const std::size_t digits = i;
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > INT_MAX)
      return false;
  }
  (void)negative;
  if (i == digits)
    return false;
  while (space(i))
    ++i;
  return i == s.size();
}

// "'name'", as the library quotes a name.
std::string quoted(std::string_view s) {
  return "'" + std::string(s.substr(0, 60)) + (s.size() > 60 ? "..." : "") +
         "'";
}

// A value as the library shows it: at most 40 bytes, cut where a character
// starts.
std::string shown(std::string_view s) {
  std::size_t cut = std::min<std::size_t>(s.size(), 40);
  while (cut < s.size() && cut > 0 &&
         (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return "'" + std::string(s.substr(0, cut)) + (cut < s.size() ? "...'" : "'");
}

std::string_view result_name(std::string_view column) {
  return column == "index" ? std::string_view("index2") : column;
}

// What an '&' at p in the text as written starts (the text ends in a zero
// byte): a reference to one of XML's characters or predefined entities,
// one to an entity the reader leaves as written, a number XML does not
// allow (the parser's digits are the hexadecimal ones in both forms), an
// '&' that starts no reference, or a number the parser itself refuses.
enum class reference { fine, unexpanded, bad_number, bare, parser_fails };

reference read_reference(const char *p, std::size_t &size) {
  const unsigned char *digits = rx::internal::lookup_tables<0>::lookup_digits;
  size = 0;
  const char *q = p + 1;
  if (*q == '#') {
    const bool hex = q[1] == 'x';
    const char *r = q + (hex ? 2 : 1);
    const char *first = r;
    unsigned long long code = 0;
    bool decimal = true, beyond = false;
    for (; digits[static_cast<unsigned char>(*r)] != 0xFF; ++r) {
      const unsigned d = digits[static_cast<unsigned char>(*r)];
      decimal = decimal && d < 10;
      code = code * (hex ? 16 : 10) + d;
      beyond = beyond || code > 0x10FFFF;
      if (beyond)
        code = 0x110000;
    }
    if (beyond)
      return reference::bad_number;
    if (*r != ';')
      return reference::parser_fails;
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    return r == first || (!hex && !decimal) || !allowed ? reference::bad_number
                                                        : reference::fine;
  }
  const auto start = [](unsigned char c) {
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
  };
  if (!start(static_cast<unsigned char>(*q)))
    return reference::bare;
  const char *r = q;
  while (start(static_cast<unsigned char>(*r)) || std::isdigit(static_cast<unsigned char>(*r)) ||
         *r == '-' || *r == '.')
    ++r;
  if (*r != ';')
    return reference::bare;
  const std::string_view name(q, static_cast<std::size_t>(r - q));
  size = static_cast<std::size_t>(r + 1 - p);
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" ||
                 name == "apos"
             ? reference::fine
             : reference::unexpanded;
}

// The first reference XML does not allow in a text or attribute value of
// the written text, the parse that expands nothing (null: none).
struct bad_reference {
  const char *at = nullptr;
  const char *message = nullptr;
};

void note_bad(const char *from, std::size_t n, bad_reference &first) {
  for (const char *p = from, *end = from + n; p < end; ++p) {
    if (*p != '&' || (first.at && first.at < p))
      continue;
    std::size_t size;
    const reference r = read_reference(p, size);
    if (r == reference::bad_number || r == reference::bare) {
      first.at = p;
      first.message = r == reference::bare ? "& that starts no reference"
                                           : "invalid numeric character entity";
      return;
    }
  }
}

bad_reference first_bad_reference(const xml_node *top) {
  bad_reference first;
  const xml_node *n = top;
  for (;;) {
    for (const xml_attribute *a = n->first_attribute(); a;
         a = a->next_attribute())
      note_bad(a->value(), a->value_size(), first);
    if (n->type() == rx::node_data)
      note_bad(n->value(), n->value_size(), first);
    if (const xml_node *child = n->first_node()) {
      n = child;
      continue;
    }
    while (n != top && !n->next_sibling())
      n = n->parent();
    if (n == top)
      return first;
    n = n->next_sibling();
  }
}

// A node's content as the library reads it: each element, and each run of
// text and character data that no element parts, from its first node.
struct item {
  const xml_node *node, *raw; // of the expanded parse and of the written text
  bool element;
};

std::vector<item> items_of(const xml_node *n, const xml_node *r) {
  std::vector<item> out;
  bool in_run = false;
  for (const xml_node *c = n ? n->first_node() : nullptr,
                      *d = r ? r->first_node() : nullptr;
       c; c = c->next_sibling(), d = d->next_sibling()) {
    const bool element = c->type() == rx::node_element;
    if (element || !in_run)
      out.push_back({c, d, element});
    in_run = !element;
  }
  return out;
}

// A field: its name, its text and character data joined, whether it holds
// elements, and the entities left as written in its text.
struct model_field {
  std::string_view name;
  std::string value;
  bool nested = false;
  std::vector<std::string> unexpanded;
};

void add_text(const xml_node *c, const xml_node *d, model_field &f) {
  f.value.append(c->value(), c->value_size());
  if (d->type() != rx::node_data)
    return;
  for (const char *p = d->value(), *end = p + d->value_size(); p < end; ++p) {
    std::size_t size;
    if (*p == '&' && read_reference(p, size) == reference::unexpanded)
      f.unexpanded.emplace_back(p, std::min<std::size_t>(size, 64));
  }
}

model_field field_of(const std::vector<item> &items, std::size_t k) {
  model_field f;
  const item &it = items[k];
  if (it.element) {
    f.name = name_of(it.node);
    for (const xml_node *c = it.node->first_node(), *d = it.raw->first_node();
         c; c = c->next_sibling(), d = d->next_sibling()) {
      if (c->type() == rx::node_element)
        f.nested = true;
      else
        add_text(c, d, f);
    }
    return f;
  }
  for (const xml_node *c = it.node, *d = it.raw;
       c && c->type() != rx::node_element;
       c = c->next_sibling(), d = d->next_sibling())
    add_text(c, d, f);
  return f;
}

struct model_record {
  std::string_view table;
  const xml_node *node;
  std::vector<model_field> fields;
};

struct model_table {
  std::string_view name;
  int rows = 0;
  std::vector<std::string_view> columns;
  std::unordered_map<std::string_view, std::size_t> first_column;
};

// What the library reports it could not put in a cell: by kind, how many,
// and the place and what it was of the first.
struct model_unread {
  double count = 0;
  std::string place, detail;
};
const char *const unread_kinds[] = {"id",         "nested",     "overwritten",
                                    "after_root", "unexpanded", "attributes"};

// The tables, named by the records in order of first appearance; a table's
// columns are its first record's fields, then each name a later record
// brings that none of its columns has yet.
struct model_document {
  std::vector<model_record> records;
  std::vector<model_table> tables;
  std::unordered_map<std::string_view, std::size_t> index;
  model_unread unread[6];
};

void note(model_unread &u, const std::string &place, const std::string &detail,
          double n = 1) {
  if (u.count == 0) {
    u.place = place;
    u.detail = detail;
  }
  u.count += n;
}

model_document model_of(const rx::xml_document<char> &doc,
                        const rx::xml_document<char> &raw) {
  model_document m;
  const xml_node *root = doc.first_node(), *raw_root = raw.first_node();
  if (root) {
    for (const xml_node *n = root->next_sibling(); n; n = n->next_sibling())
      note(m.unread[3], "",
           n->type() == rx::node_element ? quoted(name_of(n))
                                         : std::string("character data"));
  }
  if (!root || root->type() != rx::node_element)
    return m;
  const std::vector<item> records = items_of(root, raw_root);
  for (const item &r : records) {
    model_record record{r.element ? name_of(r.node) : std::string_view(),
                        r.node, {}};
    auto found = m.index.try_emplace(record.table, m.tables.size());
    if (found.second) {
      m.tables.emplace_back();
      m.tables.back().name = record.table;
    }
    model_table &table = m.tables[found.first->second];
    ++table.rows;
    const std::string row = ", row " + std::to_string(table.rows);
    if (r.element) {
      if (const xml_attribute *a = r.node->first_attribute()) {
        double held = 0;
        for (const xml_attribute *b = a; b; b = b->next_attribute())
          ++held;
        note(m.unread[5], "table " + quoted(record.table) + row,
             quoted({a->name(), a->name_size()}), held);
      }
      const std::vector<item> fields = items_of(r.node, r.raw);
      for (std::size_t k = 0; k < fields.size(); ++k)
        record.fields.push_back(field_of(fields, k));
    }
    std::vector<std::size_t> written;
    for (const model_field &field : record.fields) {
      auto column =
          table.first_column.try_emplace(field.name, table.columns.size());
      if (column.second || table.rows == 1)
        table.columns.push_back(field.name);
      const std::size_t j = column.first->second;
      const std::string place = "table " + quoted(record.table) + ", column " +
                                quoted(result_name(field.name)) + row;
      if (std::find(written.begin(), written.end(), j) != written.end())
        note(m.unread[2], place, "");
      written.push_back(j);
      if (field.nested)
        note(m.unread[1], place, "");
      if (ends_in_id(field.name) && !id_read_whole(field.value))
        note(m.unread[0], place, shown(field.value));
      for (const std::string &e : field.unexpanded)
        note(m.unread[4], place, "'" + e + "'");
    }
    m.records.push_back(std::move(record));
  }
  return m;
}

// The report that goes with a result, against the model's.
void compare_unread(SEXP result, const model_document &m) {
  SEXP report = Rf_getAttrib(result, Rf_install("unread"));
  std::vector<std::string> kinds, places, details;
  std::vector<double> counts;
  if (report != R_NilValue) {
    if (TYPEOF(report) != VECSXP || XLENGTH(report) != 4)
      fail("the report of what the read could not put in a cell is no table");
    for (R_xlen_t i = 0; i < XLENGTH(VECTOR_ELT(report, 0)); ++i) {
      kinds.emplace_back(view_of(STRING_ELT(VECTOR_ELT(report, 0), i)));
      counts.push_back(REAL(VECTOR_ELT(report, 1))[i]);
      places.emplace_back(view_of(STRING_ELT(VECTOR_ELT(report, 2), i)));
      details.emplace_back(view_of(STRING_ELT(VECTOR_ELT(report, 3), i)));
    }
  }
  std::size_t at = 0;
  for (int k = 0; k < 6; ++k) {
    const model_unread &want = m.unread[k];
    if (want.count == 0)
      continue;
    if (at >= kinds.size() || kinds[at] != unread_kinds[k])
      fail("the report lacks %g of kind '%s'", want.count, unread_kinds[k]);
    if (counts[at] != want.count || places[at] != want.place ||
        details[at] != want.detail)
      fail("the report has %g of kind '%s', the first at \"%s\" (%s), not %g "
           "at \"%s\" (%s)",
           counts[at], unread_kinds[k], printable(places[at]).c_str(),
           printable(details[at]).c_str(), want.count,
           printable(want.place).c_str(), printable(want.detail).c_str());
    ++at;
  }
  if (at < kinds.size())
    fail("the report has %g of kind '%s', which the model does not",
         counts[at], kinds[at].c_str());
}

void check_frame(SEXP frame, std::string_view table, R_xlen_t &rows) {

  if (TYPEOF(frame) != VECSXP)
    fail("table '%s' is an R object of type %d, not a list",
         printable(table).c_str(), TYPEOF(frame));
  SEXP klass = Rf_getAttrib(frame, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP || XLENGTH(klass) != 1 ||
      std::strcmp(CHAR(STRING_ELT(klass, 0)), "data.frame") != 0)
    fail("table '%s' is not of class data.frame", printable(table).c_str());
  // The compact form c(NA, -n); Rf_getAttrib would expand it.
  SEXP row_names = R_NilValue;
  for (SEXP a = ATTRIB(frame); a != R_NilValue; a = CDR(a))
    if (TAG(a) == R_RowNamesSymbol)
      row_names = CAR(a);
  if (TYPEOF(row_names) != INTSXP || XLENGTH(row_names) != 2 ||
      INTEGER(row_names)[0] != NA_INTEGER || INTEGER(row_names)[1] >= 0)
    fail("table '%s' lacks compact row names for at least one row",
         printable(table).c_str());
  rows = -static_cast<R_xlen_t>(INTEGER(row_names)[1]);
  SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
  const R_xlen_t n_columns = XLENGTH(frame);
  if (n_columns > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != n_columns))
    fail("table '%s' has %lld columns but not as many names",
         printable(table).c_str(), static_cast<long long>(n_columns));
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    SEXP column = VECTOR_ELT(frame, j);
    SEXP name = STRING_ELT(names, j);
    const bool is_id = ends_in_id(view_of(name));
    if (name == NA_STRING || TYPEOF(column) != (is_id ? INTSXP : STRSXP) ||
        XLENGTH(column) != rows)
      fail("table '%s', column %lld '%s': type %d and %lld rows, for %s and "
           "%lld rows",
           printable(table).c_str(), static_cast<long long>(j + 1),
           printable(view_of(name)).c_str(), TYPEOF(column),
           static_cast<long long>(XLENGTH(column)),
           is_id ? "integer" : "character", static_cast<long long>(rows));
    for (R_xlen_t i = 0; i < rows; ++i)
      if (is_id ? INTEGER(column)[i] == NA_INTEGER
                : STRING_ELT(column, i) == NA_STRING)
        fail("table '%s', column '%s', row %lld is NA",
             printable(table).c_str(), printable(view_of(name)).c_str(),
             static_cast<long long>(i + 1));
  }
}

// A successful result: a named list of data frames with unique names, whose
// columns all have the frame's row count and are integer exactly when their
// name ends in "_id".
void check_shape(SEXP result) {
  if (TYPEOF(result) != VECSXP)
    fail("the result is an R object of type %d, not a list", TYPEOF(result));
  const R_xlen_t n_tables = XLENGTH(result);
  SEXP names = Rf_getAttrib(result, R_NamesSymbol);
  if (n_tables > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != n_tables))
    fail("the %lld tables are not all named", static_cast<long long>(n_tables));
  std::unordered_map<std::string_view, R_xlen_t> seen;
  for (R_xlen_t t = 0; t < n_tables; ++t) {
    const std::string_view name = view_of(STRING_ELT(names, t));
    if (STRING_ELT(names, t) == NA_STRING || !seen.emplace(name, t).second)
      fail("table name '%s' is NA or repeated", printable(name).c_str());
    R_xlen_t rows = 0;
    check_frame(VECTOR_ELT(result, t), name, rows);
  }
}

void compare_with_model(SEXP result, const model_document &m) {
  const std::vector<model_table> &tables = m.tables;
  if (static_cast<std::size_t>(XLENGTH(result)) != tables.size())
    fail("%lld tables, where the records name %zu",
         static_cast<long long>(XLENGTH(result)), tables.size());
  SEXP names = Rf_getAttrib(result, R_NamesSymbol);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const model_table &want = tables[t];
    SEXP frame = VECTOR_ELT(result, static_cast<R_xlen_t>(t));
    const std::string_view name = view_of(STRING_ELT(names, t));
    if (name != want.name)
      fail("table %zu is '%s', where the records name '%s'", t + 1,
           printable(name).c_str(), printable(want.name).c_str());
    R_xlen_t rows = 0;
    check_frame(frame, name, rows);
    if (rows != want.rows)
      fail("table '%s' has %lld rows, not %d", printable(name).c_str(),
           static_cast<long long>(rows), want.rows);
    if (static_cast<std::size_t>(XLENGTH(frame)) != want.columns.size())
      fail("table '%s' has %lld columns, not %zu", printable(name).c_str(),
           static_cast<long long>(XLENGTH(frame)), want.columns.size());
    SEXP column_names = Rf_getAttrib(frame, R_NamesSymbol);
    for (std::size_t j = 0; j < want.columns.size(); ++j) {
      const std::string_view want_name = result_name(want.columns[j]);
      const std::string_view got = view_of(STRING_ELT(column_names, j));
      if (got != want_name)
        fail("table '%s', column %zu is '%s', not '%s'",
             printable(name).c_str(), j + 1, printable(got).c_str(),
             printable(want_name).c_str());
    }
  }

  // Every cell: the value of the last field of its record that names it,
  // where a name always means its first column; 0 or "" when none does.
  std::vector<int> next_row(tables.size(), 0);
  std::vector<const model_field *> cells;
  for (const model_record &record : m.records) {
    const std::size_t t = m.index.at(record.table);
    const model_table &table = tables[t];
    const int row = next_row[t]++;
    cells.assign(table.columns.size(), nullptr);
    for (const model_field &field : record.fields)
      cells[table.first_column.at(field.name)] = &field;
    SEXP frame = VECTOR_ELT(result, static_cast<R_xlen_t>(t));
    for (std::size_t j = 0; j < cells.size(); ++j) {
      SEXP column = VECTOR_ELT(frame, static_cast<R_xlen_t>(j));
      const std::string_view value =
          cells[j] ? std::string_view(cells[j]->value) : "";
      if (TYPEOF(column) == INTSXP) {
        const int want = expected_id(value);
        if (INTEGER(column)[row] != want)
          fail("table '%s', column %zu, row %d holds %d, not %d (from '%s')",
               printable(table.name).c_str(), j + 1, row + 1,
               INTEGER(column)[row], want, printable(value).c_str());
      } else {
        const std::string_view got = view_of(STRING_ELT(column, row));
        if (got != value)
          fail("table '%s', column %zu, row %d holds '%s', not '%s'",
               printable(table.name).c_str(), j + 1, row + 1,
               printable(got).c_str(), printable(value).c_str());
      }
    }
  }
  compare_unread(result, m);
}

// How deep the document's elements nest, counted without recursion, and
// the first element, in document order, that nests deeper than the limit.
int element_nesting(const model::rapidxml::xml_document<char> &doc,
                    const xml_node **too_deep = nullptr) {
  int deepest = 0, depth = 0;
  const xml_node *n = &doc;
  for (;;) {
    if (const xml_node *child = n->first_node()) {
      n = child;
      ++depth;
    } else {
      while (n != &doc && !n->next_sibling()) {
        n = n->parent();
        --depth;
      }
      if (n == &doc)
        return deepest;
      n = n->next_sibling();
    }
    if (n->type() == model::rapidxml::node_element) {
      if (depth > max_depth && too_deep && !*too_deep)
        *too_deep = n;
      deepest = std::max(deepest, depth);
    }
  }
}

// The model parses in place, so it gets its own terminated copy of the text.
std::vector<char> terminated(const std::string &text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

// "line 3, column 7 (byte offset 41)" for an offset in the text, where a
// CR LF ends a line once and a lone CR ends one too.
std::string location(const std::string &text, std::size_t offset) {
  std::size_t lines = 0, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (text[i] == '\n' || (text[i] == '\r' && !crlf)) {
      ++lines;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(lines + 1) + ", column " +
         std::to_string(offset - line_start + 1) + " (byte offset " +
         std::to_string(offset) + ")";
}

// The text as XML reads it, CR LF and a lone CR as LF, and the offset in
// the text of each of its bytes (a CR LF's LF stands for both).
struct read_text {
  std::vector<char> buffer; // ends in a zero byte
  std::vector<std::size_t> from;
};

read_text as_read(const std::string &text) {
  read_text r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    r.buffer.push_back(text[i] == '\r' ? '\n' : text[i]);
    r.from.push_back(i);
  }
  r.buffer.push_back('\0');
  r.from.push_back(text.size());
  return r;
}

std::size_t offset_in_text(const read_text &r, const char *at) {
  return r.from[static_cast<std::size_t>(at - r.buffer.data())];
}

// The parser recurses once per level, so a text the library refused as too
// deep is parsed here on a thread with room for the deepest nesting the
// longest text can hold.
struct deep_parse {
  std::vector<char> buffer;
  bool parsed = false;
  int nesting = 0;
  std::size_t too_deep_at = 0; // the start tag of the first level too many
};

void *parse_deep(void *data) {
  deep_parse &p = *static_cast<deep_parse *>(data);
  model::rapidxml::xml_document<char> doc;
  try {
    doc.parse<0>(p.buffer.data());
    p.parsed = true;
    const xml_node *too_deep = nullptr;
    p.nesting = element_nesting(doc, &too_deep);
    // An element's name follows its '<' in the text the parser was given.
    if (too_deep)
      p.too_deep_at =
          static_cast<std::size_t>(too_deep->name() - 1 - p.buffer.data());
  } catch (const model::rapidxml::parse_error &) {
  }
  return nullptr;
}

void check_refused_as_deep(const std::string &got, const std::string &text) {
  deep_parse p;
  p.buffer = terminated(text);
  pthread_attr_t attributes;
  pthread_t thread;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t(1) << 28);
  if (pthread_create(&thread, &attributes, parse_deep, &p) != 0)
    fail("cannot start a thread to parse a deep text");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // A parse that fails may have failed past the too deep part, which the
  // library's walk, stopping at the first level too many, never reached;
  // nor is it known then where that level starts.
  if (!p.parsed)
    return;
  if (p.nesting <= max_depth)
    fail("refused as nested too deeply, but nests %d levels", p.nesting);
  const std::string want =
      too_deep_prefix + " at " + location(text, p.too_deep_at);
  if (got != want)
    fail("the message is \"%s\", not \"%s\"", printable(got).c_str(),
         printable(want).c_str());
}

// Where the whole-document design refused a text as nested too deeply: the
// '<' of the first start tag past max_depth levels that its check reached,
// or npos. The check read the text by the parser's grammar, a token at a
// time with a counter for the depth, before the parser ran, and stopped
// quietly at the first token the grammar does not allow, or at the end.
// Character references it left to the parser. `buffer` ends in a zero byte
// and holds no other.
std::size_t too_deep_at(const std::vector<char> &buffer) {
  using tables = model::rapidxml::internal::lookup_tables<0>;
  const auto in = [](const unsigned char *table, char c) {
    return table[static_cast<unsigned char>(c)] != 0;
  };
  const auto space = [&](char c) { return in(tables::lookup_whitespace, c); };
  const auto name = [&](char c) { return in(tables::lookup_node_name, c); };
  const auto attribute = [&](char c) {
    return in(tables::lookup_attribute_name, c);
  };
  const char *const begin = buffer.data();
  const char *const end = begin + buffer.size() - 1;
  // Past the first `what` at or after `from`, or nullptr.
  const auto past = [end](const char *from, std::string_view what) {
    const std::string_view rest(from, static_cast<std::size_t>(end - from));
    const std::size_t at = rest.find(what);
    return at == std::string_view::npos ? nullptr : from + at + what.size();
  };
  constexpr std::size_t none = std::string::npos;
  const char *p = begin;
  if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
    p += 3;
  int depth = 0;
  while (p) {
    while (space(*p))
      ++p;
    if (p == end)
      return none;
    if (*p != '<') {
      if (depth == 0)
        return none;
      p = static_cast<const char *>(
          std::memchr(p, '<', static_cast<std::size_t>(end - p)));
      continue;
    }
    const char *open = p;
    if (depth > 0 && p[1] == '/') {
      for (p += 2; name(*p); ++p) {
      }
      while (space(*p))
        ++p;
      if (*p != '>')
        return none;
      ++p;
      --depth;
      continue;
    }
    ++p;
    if (*p == '?') {
      p = past(p + 1, "?>");
    } else if (*p == '!') {
      if (std::strncmp(p, "!--", 3) == 0) {
        p = past(p + 3, "-->");
      } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
        p = past(p + 8, "]]>");
      } else if (std::strncmp(p, "!DOCTYPE", 8) == 0 && space(p[8])) {
        for (p += 9; *p != '>';) {
          if (p == end)
            return none;
          if (*p++ != '[')
            continue;
          for (int brackets = 1; brackets > 0; ++p) {
            if (p == end)
              return none;
            brackets += *p == '[' ? 1 : *p == ']' ? -1 : 0;
          }
        }
        ++p;
      } else {
        p = past(p + 1, ">");
      }
    } else {
      const char *start = p;
      while (name(*p))
        ++p;
      if (p == start)
        return none;
      while (space(*p))
        ++p;
      while (attribute(*p)) {
        while (attribute(*p))
          ++p;
        while (space(*p))
          ++p;
        if (*p++ != '=')
          return none;
        while (space(*p))
          ++p;
        const char quote = *p++;
        if (quote != '"' && quote != '\'')
          return none;
        p = static_cast<const char *>(
            std::memchr(p, quote, static_cast<std::size_t>(end - p)));
        if (!p)
          return none;
        ++p;
        while (space(*p))
          ++p;
      }
      if (*p == '>') {
        ++p;
        if (++depth > max_depth)
          return static_cast<std::size_t>(open - begin);
      } else if (p[0] == '/' && p[1] == '>') {
        p += 2;
      } else {
        return none;
      }
    }
  }
  return none;
}

void check_failure(SEXP condition, const std::string &text, bool streamed) {
  if (TYPEOF(condition) != VECSXP || !has_class(condition, "error") ||
      !has_class(condition, "condition"))
    fail("a failure that is not an error condition");
  // The frame turns every C++ exception into a condition of class C++Error;
  // any other error came from R itself, which a small text never gives.
  if (!has_class(condition, "C++Error"))
    fail("an error that is not a C++Error");
  SEXP message = VECTOR_ELT(condition, 0);
  if (TYPEOF(message) != STRSXP || XLENGTH(message) != 1)
    fail("a condition without a message");
  std::string got(view_of(STRING_ELT(message, 0)));
  // The streaming reader names its source, which here has no name, first.
  const std::string source = "the dump: ";
  if (streamed) {
    if (got.compare(0, source.size(), source) != 0)
      fail("the message \"%s\" does not name the dump first",
           printable(got).c_str());
    got.erase(0, source.size());
  }
  if (!use_model)
    return;
  // The only failure that does not come from the parser is a nesting deeper
  // than the parser can safely follow, which is refused before parsing,
  // wherever the check of the nesting finds it.
  std::vector<char> buffer = terminated(text);
  const std::size_t deep = too_deep_at(buffer);
  if (deep != std::string::npos) {
    const std::string want = too_deep_prefix + " at " + location(text, deep);
    if (got != want)
      fail("the message is \"%s\", not \"%s\"", printable(got).c_str(),
           printable(want).c_str());
    // The check above is the model's own; a parse with room for any depth
    // says whether the text does nest that deep.
    check_refused_as_deep(got, text);
    return;
  }
  if (got.rfind(too_deep_prefix, 0) == 0)
    fail("\"%s\", but no level past %d is found before the text's structure "
         "breaks", printable(got).c_str(), max_depth);
  // The parse fails where it stops, unless a reference XML does not allow
  // comes first; the parser refuses a code past U+10FFFF where its output
  // stands, which is never past the reference. The written text's tree
  // holds no element whose parse failed, so a reference the library finds
  // in one is taken for what it says where the model cannot place it.
  read_text expanded = as_read(text), written = as_read(text);
  rx::xml_document<char> doc, raw;
  bad_reference bad;
  bool raw_whole = true;
  try {
    raw.parse<raw_flags>(written.buffer.data());
  } catch (const rx::parse_error &) {
    raw_whole = false;
  }
  bad = first_bad_reference(&raw);
  const auto reference_message = [&](const bad_reference &b) {
    return std::string(b.message) + " at " +
           location(text, offset_in_text(written, b.at));
  };
  try {
    doc.parse<model_flags>(expanded.buffer.data());
  } catch (const rx::parse_error &error) {
    const std::size_t stop = offset_in_text(expanded, error.where<char>());
    const bool numbers =
        std::strcmp(error.what(), "invalid numeric character entity") == 0;
    std::string want = std::string(error.what()) + " at " + location(text, stop);
    if (bad.at && (offset_in_text(written, bad.at) < stop || numbers))
      want = reference_message(bad);
    if (got == want)
      return;
    if (!raw_whole) {
      // The library's reference, where the written text's tree has none.
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (written.buffer[i] != '&')
          continue;
        std::size_t size;
        const reference r = read_reference(written.buffer.data() + i, size);
        if (r != reference::bad_number && r != reference::bare)
          continue;
        bad_reference b{written.buffer.data() + i,
                        r == reference::bare ? "& that starts no reference"
                                             : "invalid numeric character entity"};
        if ((offset_in_text(written, b.at) < stop || numbers) &&
            got == reference_message(b))
          return;
      }
    }
    fail("the message is \"%s\", not \"%s\"", printable(got).c_str(),
         printable(want).c_str());
  }
  if (bad.at) {
    const std::string want = reference_message(bad);
    if (got != want)
      fail("the message is \"%s\", not \"%s\"", printable(got).c_str(),
           printable(want).c_str());
    return;
  }
  fail("\"%s\" for a text the parser accepts", printable(got).c_str());
}

// Where the first character that is no UTF-8 starts in `text`, or npos: a
// byte that starts no character, a character cut short, or one written
// longer than it need be, a surrogate or one past U+10FFFF.
std::size_t first_non_utf8(const std::string &text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n)
        return i;
      const unsigned d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80)
        return i;
      code = code << 6 | (d & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return i;
    i += length;
  }
  return std::string::npos;
}

// A text the streaming reader is given with a zero byte, or with bytes that
// are no UTF-8, fails with the error its error function raises for the
// first of them, before any other the text would give.
void check_read_error(SEXP condition, const char *what, std::size_t offset) {
  if (condition == R_NilValue)
    fail("a result for a text with a %s at %zu", what, offset);
  if (TYPEOF(condition) != VECSXP || !has_class(condition, "error"))
    fail("a failure that is not an error condition");
  SEXP message = VECTOR_ELT(condition, 0);
  if (TYPEOF(message) != STRSXP || XLENGTH(message) != 1)
    fail("a condition without a message");
  const std::string got(view_of(STRING_ELT(message, 0)));
  const std::string want =
      std::string("a ") + what + " at " + std::to_string(offset);
  if (got != want)
    fail("the message is \"%s\", not \"%s\"", printable(got).c_str(),
         want.c_str());
}

void check_result(SEXP result, const std::string &text) {
  check_shape(result);
  if (!use_model)
    return;
  std::vector<char> buffer = terminated(text);
  const std::size_t deep = too_deep_at(buffer);
  if (deep != std::string::npos)
    fail("a result for a text nested too deeply at byte offset %zu", deep);
  read_text expanded = as_read(text), written = as_read(text);
  rx::xml_document<char> doc, raw;
  try {
    doc.parse<model_flags>(expanded.buffer.data());
    raw.parse<raw_flags>(written.buffer.data());
  } catch (const rx::parse_error &error) {
    fail("a result for a text the parser rejects (%s)", error.what());
  }
  const bad_reference bad = first_bad_reference(&raw);
  if (bad.at)
    fail("a result for a text with %s at byte offset %zu", bad.message,
         offset_in_text(written, bad.at));
  const int nesting = element_nesting(doc);
  if (nesting > max_depth)
    fail("a result for a text nested %d levels deep", nesting);
  compare_with_model(result, model_of(doc, raw));
}

// options(quarnex.threads = ..., quarnex.test_batch_bytes = ...,
// quarnex.test_threaded_batches = 1, quarnex.test_merge_values = 1,
// quarnex.test_typed_threaded_cells = ...), kept from input to input; NULL
// removes an option. The middle two let a text of two batches start a
// thread, and its merge too, as a text of many would; typed reads fill
// their columns on the threads from the first cell whenever the threads
// are set.
SEXP options_call = nullptr;

SEXP option_value(int n) { return n > 0 ? Rf_ScalarInteger(n) : R_NilValue; }

// The engine reads both options at call time, on the calling thread, which
// here is R's.
void apply_settings(const settings &s) {
  current = s;
  if (!options_call) {
    SEXP one = PROTECT(Rf_ScalarInteger(1));
    options_call = Rf_lang6(Rf_install("options"), R_NilValue, R_NilValue,
                            one, one, R_NilValue);
    R_PreserveObject(options_call);
    UNPROTECT(1);
    SET_TAG(CDR(options_call), Rf_install("quarnex.threads"));
    SET_TAG(CDDR(options_call), Rf_install("quarnex.test_batch_bytes"));
    SET_TAG(CDR(CDDR(options_call)), Rf_install("quarnex.test_threaded_batches"));
    SET_TAG(CDDR(CDDR(options_call)), Rf_install("quarnex.test_merge_values"));
    SET_TAG(CDR(CDDR(CDDR(options_call))),
            Rf_install("quarnex.test_typed_threaded_cells"));
  }
  SETCADR(options_call, option_value(s.threads));
  SETCADDR(options_call, option_value(s.batch_bytes));
  SETCAD4R(options_call, option_value(s.threads > 0 ? 1 : 0));
  int failed = 0;
  R_tryEval(options_call, R_BaseEnv, &failed);
  if (failed)
    fail("cannot set the options");
}

struct call {
  SEXP pieces;       // for process_xml()
  SEXP read, error;  // for the streaming reader, when `read` is not NULL
  SEXP typed = R_NilValue; // the typed columns' options, or NULL
  bool failed = false;
};

SEXP call_frame(void *data) {
  const call &c = *static_cast<call *>(data);
  if (c.read != R_NilValue) {
    SEXP options = Rf_findVar(Rf_install(".fuzz_options"), R_GlobalEnv);
    if (c.typed != R_NilValue)
      options = VECTOR_ELT(
          Rf_findVar(Rf_install(".fuzz_stream_types"), R_GlobalEnv),
          static_cast<R_xlen_t>(current.types - 1));
    return quarnex_read_xml(c.read, c.error, options);
  }
  return quarnex_read_text(c.pieces, c.typed);
}

// The text as an R raw vector, unprotected.
SEXP bytes_of_text(const std::string &text) {
  SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(text.size()));
  if (!text.empty())
    std::memcpy(RAW(bytes), text.data(), text.size());
  return bytes;
}

// The reader of the text in windows of `size` bytes, unprotected.
SEXP make_reader(const std::string &text, int size) {
  SEXP bytes = PROTECT(bytes_of_text(text));
  SEXP window = PROTECT(Rf_ScalarInteger(size));
  SEXP make = PROTECT(Rf_lang3(Rf_install(".fuzz_reader"), bytes, window));
  int failed = 0;
  SEXP read = R_tryEval(make, R_GlobalEnv, &failed);
  if (failed)
    fail("cannot make the reader of windows");
  UNPROTECT(3);
  return read;
}

SEXP on_error(SEXP condition, void *data) {
  static_cast<call *>(data)->failed = true;
  return condition;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Leave SIGSEGV and friends to the sanitizers.
  R_SignalHandlers = 0;
  setenv("R_HOME", FUZZ_R_HOME, 0);
  char name[] = "R", vanilla[] = "--vanilla", silent[] = "--silent",
       no_echo[] = "--no-echo";
  char *args[] = {name, vanilla, silent, no_echo};
  Rf_initEmbeddedR(4, args);
  // The instrumented frames use several times the stack that R's limit was
  // estimated for; ASan reports a real overflow on its own.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  // Rcpp's headers look up its routines with R_GetCCallable("Rcpp", ...).
  eval_or_die("loadNamespace('Rcpp')");
  // The streaming reader's frame asks read() for each next window, and
  // calls its error function for a zero byte or a byte that is no UTF-8,
  // which the text is taken as.
  eval_or_die(".fuzz_reader <- function(text, size) {\n"
              "  at <- 0\n"
              "  function() {\n"
              "    n <- min(size, length(text) - at)\n"
              "    window <- text[at + seq_len(n)]\n"
              "    at <<- at + n\n"
              "    window\n"
              "  }\n"
              "}\n"
              ".fuzz_error <- function(what, at) {\n"
              "  stop(sprintf('a %s at %.0f', what, at), call. = FALSE)\n"
              "}\n"
              ".fuzz_options <- list(encoding = 'UTF-8', start = 0)");
  // A typed call is checked against R applied to the untyped call's
  // tables: type.convert(), factor(), as.numeric() and as.logical() on its
  // character columns, with the "_id" columns as they were, and "" and
  // "NA" missing, as the typed reads' default `na` has them. A text that is
  // not valid in the locale is never a number, and stays text where R's
  // functions would refuse it. A column given "integer" or "logical" that
  // holds a cell its type cannot read must fail with that class.
  eval_or_die(
      ".fuzz_types <- function(type) list(\n"
      "  types = list(default = type, tables = character(),\n"
      "               columns = character(), types = character()),\n"
      "  numbers = function(x) suppressWarnings(as.numeric(x)),\n"
      "  convert = function(x) utils::type.convert(x, as.is = TRUE),\n"
      "  type_error = function(message) stop(structure(\n"
      "    class = c('quarnex_error_type', 'error', 'condition'),\n"
      "    list(message = message, call = NULL))))\n"
      ".fuzz_process_types <- lapply(c('guess', 'factor', 'integer', "
      "'logical'), .fuzz_types)\n"
      ".fuzz_stream_types <- lapply(.fuzz_process_types, function(t)\n"
      "  c(.fuzz_options, t))\n"
      ".fuzz_expect_typed <- function(tables, type) {\n"
      "  fails <- FALSE\n"
      "  convert <- function(x, name) {\n"
      "    if (grepl('_id$', name, useBytes = TRUE)) return(x)\n"
      "    na <- x == 'NA' | grepl('^[ \\t\\n\\v\\f\\r]*$', x, useBytes = TRUE)\n"
      "    foreign <- is.na(iconv(x, 'latin1', 'ASCII'))\n"
      "    if (type == 'factor') {\n"
      "      x[x == 'NA' | x == ''] <- NA\n"
      "      return(factor(x, levels = unique(x[!is.na(x)])))\n"
      "    }\n"
      "    if (type == 'guess') {\n"
      "      if (any(foreign)) { x[x == 'NA' | x == ''] <- NA; return(x) }\n"
      "      return(utils::type.convert(x, na.strings = c('', 'NA'),\n"
      "                                 as.is = TRUE))\n"
      "    }\n"
      "    y <- rep(NA_real_, length(x))\n"
      "    y[!foreign] <- suppressWarnings(as.numeric(x[!foreign]))\n"
      "    if (type == 'integer') {\n"
      "      ok <- is.finite(y) & y == trunc(y) & abs(y) <= 2147483647\n"
      "      if (any(!na & !ok)) fails <<- TRUE\n"
      "      y[na] <- NA\n"
      "      return(as.integer(y))\n"
      "    }\n"
      "    l <- as.logical(x)\n"
      "    if (any(!na & is.na(l))) fails <<- TRUE\n"
      "    l\n"
      "  }\n"
      "  out <- lapply(tables, function(frame) {\n"
      "    kept <- attributes(frame)\n"
      "    x <- unclass(frame)\n"
      "    for (j in seq_along(x)) x[j] <- list(convert(x[[j]], names(x)[j]))\n"
      "    attributes(x) <- kept\n"
      "    x\n"
      "  })\n"
      "  if (fails) 'fails' else out\n"
      "}\n"
      ".fuzz_check_typed <- function(plain, plain_failed, typed, typed_failed,\n"
      "                              type) {\n"
      "  if (plain_failed) {\n"
      "    if (!typed_failed || !identical(conditionMessage(plain),\n"
      "                                    conditionMessage(typed)))\n"
      "      return('the typed call does not fail as the untyped one')\n"
      "    return('')\n"
      "  }\n"
      "  want <- .fuzz_expect_typed(plain, type)\n"
      "  if (identical(want, 'fails')) {\n"
      "    if (!typed_failed || !inherits(typed, 'quarnex_error_type'))\n"
      "      return('a cell its type cannot read does not fail the call')\n"
      "    return('')\n"
      "  }\n"
      "  if (typed_failed)\n"
      "    return(paste('the typed call fails:', conditionMessage(typed)))\n"
      "  if (!identical(attr(typed, 'unread'), attr(plain, 'unread')))\n"
      "    return('the typed call reports otherwise than the untyped one')\n"
      "  attr(typed, 'unread') <- NULL\n"
      "  if (!identical(typed, want))\n"
      "    return('the typed tables are not what R makes of the untyped')\n"
      "  ''\n"
      "}");
  const char *model = std::getenv("QUARNEX_FUZZ_MODEL");
  use_model = !(model && std::strcmp(model, "0") == 0);
  const char *torture = std::getenv("QUARNEX_FUZZ_GCTORTURE");
  if (torture && std::strcmp(torture, "1") == 0)
    eval_or_die("gctorture(TRUE)");
#ifdef FUZZ_LEAK_SCANS
  // libFuzzer's -detect_leaks=0 also skips LeakSanitizer's scan at exit,
  // which would cover the inputs since the last scan below.
  std::atexit([] {
    if (__lsan_do_recoverable_leak_check() != 0) {
      std::fputs("process_xml fuzzer: memory leaked (stacks above)\n", stderr);
      std::_Exit(1);
    }
  });
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static unsigned long runs = 0;

  auto byte = [data, size](std::size_t i) -> std::size_t {
    return i < size ? data[i] : 0;
  };
  auto two_bytes = [&byte](std::size_t i) {
    return byte(i) << 8 | byte(i + 1);
  };
  const unsigned first = size > 0 ? data[0] : 0;
  const std::size_t n_pieces = (first & 0x7f) % 3 + 1;
  const bool repeat = (first & 0x7f) / 3 % 2 == 1;
  const bool chosen = (first & 0x80) != 0;
  const std::size_t cuts_at = chosen ? 4 : 1;
  const std::size_t repeat_at = cuts_at + 2 * (n_pieces - 1);
  const std::size_t header = std::min(size, repeat_at + (repeat ? 6 : 0));
  settings run;
  std::size_t most_text = max_repeated_text;
  if (chosen) {
    if (byte(1) / 8 % 2 == 1)
      most_text = max_long_text;
    run.threads = static_cast<int>(byte(1) % 4 + 1);
    run.batch_bytes = static_cast<int>(byte(2));
    if (byte(1) / 4 % 2 == 1)
      run.window_bytes = byte(3) > 0 ? static_cast<int>(byte(3)) : 65536;
    if (byte(1) >= 128)
      run.types = static_cast<int>(byte(1) / 32 % 4 + 1);
  }
  const bool keep_zeros = run.window_bytes > 0 && byte(1) / 16 % 2 == 1;
  std::string text;
  text.reserve(size - header);
  for (std::size_t i = header; i < size; ++i)
    if (data[i] != 0 || keep_zeros)
      text += static_cast<char>(data[i]);
  if (repeat) {
    const std::size_t count = two_bytes(repeat_at);
    std::size_t from = two_bytes(repeat_at + 2) % (text.size() + 1);
    std::size_t to = two_bytes(repeat_at + 4) % (text.size() + 1);
    if (from > to)
      std::swap(from, to);
    const std::string part = text.substr(from, to - from);
    const std::size_t rest = text.size() - part.size();
    std::size_t times = 0;
    if (!part.empty() && rest < most_text)
      times = std::min(count, (most_text - rest) / part.size());
    std::string repeated = text.substr(0, from);
    for (std::size_t k = 0; k < times; ++k)
      repeated += part;
    text = repeated + text.substr(to);
  }
  // Thousands of one-byte windows or one-record batches would make a long
  // text take most of a second, for little that a short one misses: a text
  // is cut into about 1024 of either at most.
  const int least = static_cast<int>((text.size() + 1023) / 1024);
  if (run.batch_bytes > 0)
    run.batch_bytes = std::max(run.batch_bytes, least);
  if (run.window_bytes > 0)
    run.window_bytes = std::max(run.window_bytes, least);
  std::vector<std::size_t> cuts = {0, text.size()};
  for (std::size_t k = 1; k < n_pieces; ++k)
    cuts.push_back(two_bytes(cuts_at + 2 * (k - 1)) % (text.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  apply_settings(run);
  const int stack_before = R_PPStackTop;
  // The streaming reader takes the text as bytes, which may hold zeros.
  const std::size_t n_made = run.window_bytes > 0 ? 0 : n_pieces;
  SEXP pieces = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n_made)));
  for (std::size_t k = 0; k < n_made; ++k)
    SET_STRING_ELT(pieces, static_cast<R_xlen_t>(k),
                   Rf_mkCharLen(text.data() + cuts[k],
                                static_cast<int>(cuts[k + 1] - cuts[k])));
  call c{pieces, R_NilValue, R_NilValue};
  if (run.window_bytes > 0) {
    c.read = PROTECT(make_reader(text, run.window_bytes));
    c.error = Rf_findVar(Rf_install(".fuzz_error"), R_GlobalEnv);
  } else {
    PROTECT(R_NilValue);
  }
  SEXP out = PROTECT(R_tryCatchError(call_frame, &c, on_error, &c));
  if (R_PPStackTop != stack_before + 3)
    fail("the call left the protection stack %d entries off",
         R_PPStackTop - stack_before - 3);
  const std::size_t zero = text.find('\0');
  const std::size_t bad =
      run.window_bytes > 0 ? first_non_utf8(text) : std::string::npos;
  if (bad < zero)
    check_read_error(c.failed ? out : R_NilValue, "encoding", bad);
  else if (zero != std::string::npos)
    check_read_error(c.failed ? out : R_NilValue, "zero byte", zero);
  else if (c.failed)
    check_failure(out, text, run.window_bytes > 0);
  else
    check_result(out, text);

  // The same text again, typed: it fails as it did, or gives what R makes
  // of the tables it gave.
  if (run.types > 0) {
    call t{pieces, R_NilValue, R_NilValue};
    t.typed = VECTOR_ELT(
        Rf_findVar(Rf_install(".fuzz_process_types"), R_GlobalEnv),
        static_cast<R_xlen_t>(run.types - 1));
    if (run.window_bytes > 0) {
      // The first reader has read its text; this one starts again.
      t.read = make_reader(text, run.window_bytes);
      t.error = c.error;
    }
    PROTECT(t.read);
    SEXP typed = PROTECT(R_tryCatchError(call_frame, &t, on_error, &t));
    if (R_PPStackTop != stack_before + 5)
      fail("the typed call left the protection stack %d entries off",
           R_PPStackTop - stack_before - 5);
    SEXP check = PROTECT(Rf_lang6(Rf_install(".fuzz_check_typed"), out,
                                  R_NilValue, typed, R_NilValue, R_NilValue));
    SETCAR(CDDR(check), Rf_ScalarLogical(c.failed));
    SETCAR(CDR(CDDDR(check)), Rf_ScalarLogical(t.failed));
    SETCAR(CDDR(CDDDR(check)), Rf_mkString(type_names[run.types]));
    int failed = 0;
    SEXP verdict = R_tryEval(check, R_GlobalEnv, &failed);
    if (failed || TYPEOF(verdict) != STRSXP || XLENGTH(verdict) != 1)
      fail("cannot check the typed call");
    if (CHAR(STRING_ELT(verdict, 0))[0] != '\0')
      fail("%s", CHAR(STRING_ELT(verdict, 0)));
    UNPROTECT(3);
  }
  UNPROTECT(3);

  // Collecting now and then finds objects the call left unprotected sooner
  // than R's own collections would, without paying for one every run.
  if (++runs % 512 == 0)
    R_gc();
    // R holds on to what it allocates, so nearly every input ends with more
    // allocated than freed, and libFuzzer's leak check after each such input
    // would scan R's whole heap every time. That check is off (-detect_leaks=0)
    // in favour of this scan now and then, and one at exit. R's memory stays
    // reachable: whatever a scan finds was lost by C++ code, in this input or
    // one since the last scan.
#ifdef FUZZ_LEAK_SCANS
  if (runs % 8192 == 0 && __lsan_do_recoverable_leak_check() != 0)
    fail("memory leaked within the last 8192 inputs (stacks above)");
#endif
  return 0;
}
