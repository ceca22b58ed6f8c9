#ifndef QUARNEX_BATCH_PARSE_H
#define QUARNEX_BATCH_PARSE_H

#include "batch_text.h"
#include "catalogue.h"
#include "column_types.h"
#include "record_scan.h"
#include "string_pool.h"
#include "value_kinds.h"
#include "xml_parser.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarnex {

// How many more rows of each table a batch may keep, by the records the
// scan counted before it: `left` for the tables named there, `others` for
// the rest (-1: no bound).
struct row_budget {
  std::unordered_map<std::string, int64_t> left;
  int64_t others = -1;
};

// The columns a read keeps, by their names in the result: `by_table` for
// the tables it names, `everywhere` for the rest, or every column of a
// table where `all_elsewhere`.
struct column_choice {
  std::unordered_map<std::string, std::unordered_set<std::string>> by_table;
  std::unordered_set<std::string> everywhere;
  bool all_elsewhere = true;
  // The names kept of table `name`, or null for all of its columns.
  const std::unordered_set<std::string> *of(const std::string &name) const {
    const auto found = by_table.find(name);
    if (found != by_table.end())
      return &found->second;
    return all_elsewhere ? nullptr : &everywhere;
  }
};

// A stretch of the document, parsed on its own: the records between two
// cuts of the structural scan, or the text before or after the root.
//
// The parser must read the stretch as it would read it inside the whole
// text, so it gets the context the stretch stands in. A stretch that starts
// among the root's children gets the root's start tag in front, one that
// ends there its end tag after it, so that the root's own end tag closes
// what it opened; one that starts at the top level gets a space, which
// also keeps the parser from taking bytes there for a byte-order mark.
// Only the document's last stretch, or the last bytes the scan could read
// before the structure broke, goes to the parser without an end: it must
// reach the parser's terminating zero where the whole text would.
struct batch_job {
  uint64_t start = 0, end = 0; // the document's bytes [start, end)
  std::vector<std::pair<const char *, std::size_t>> spans; // those bytes
  bool opens_in_content = false;
  bool closes_in_content = false;
  const std::string *root_name = nullptr; // when it opens or closes there
  bool has_records = false; // the children of its first node are records
  bool holds_root = false;  // its first node is the root
  bool after_root = false;  // it starts after the root
  // It begins inside a run of text among the root's children, which the
  // batch before made a record of.
  bool opens_in_text = false;
  bool must_fail = false;   // the scan found the structure broken in it
  bool last = false;        // the text's last: no later batch needs its lines
  // The whole text, which no scan has read: its first node, once parsed,
  // tells whether it holds the root and records.
  bool whole_text = false;
  int depth = 0;            // the deepest nesting the scan saw in it
  std::atomic<bool> count_only{false}; // only its lines are wanted
  // Where the read keeps only the first rows of tables: the rows each may
  // still keep. Null: every row.
  std::shared_ptr<const row_budget> budget;

  // The outcome.
  std::atomic<bool> done{false};
  uint64_t newlines = 0;
  int64_t last_newline = -1; // within the stretch, or -1
  uint64_t tail_units = 0;   // after the last newline (all, if none)
  bool failed = false;
  const char *message = nullptr; // the parser's, a literal
  uint64_t error_at = 0;         // within the stretch
  uint64_t newlines_before = 0;  // before error_at
  int64_t last_newline_before = -1;
  uint64_t units_before = 0; // since that newline (or the start)
  std::exception_ptr fatal; // anything but a syntax error
  std::unique_ptr<batch_records> records;
  unread_counts unread;
  // A worker's batch, where the read makes its strings as it goes: the
  // values it added to the worker's dictionary.
  value_dictionary *dictionary = nullptr;
  std::vector<value_dictionary::stretch> new_values;
};

// Where the scan stood as a batch began: what the batch opens inside of.
struct batch_opening {
  bool in_content = false; // among the root's children
  bool in_text = false;    // in a run of text there
  bool root_seen = false;

  // Where `scan` stands, for the batch that begins there.
  static batch_opening of(const record_scan &scan) {
    return {scan.in_content(), scan.in_text_run(), scan.root_seen()};
  }
};

// Tells `job` what it begins and ends inside of: it began at `opening`
// and ends where `scan` stands, which hands it the deepest nesting seen
// since the batch before. Whoever cuts batches from the scan cuts them by
// this one rule, so that a batch parsed alone reads its records as the
// whole text would.
inline void open_batch(batch_job &job, const batch_opening &opening,
                       record_scan &scan, bool closes_in_content,
                       bool must_fail, bool last) {
  job.opens_in_content = opening.in_content;
  job.opens_in_text = opening.in_text;
  job.closes_in_content = closes_in_content;
  const bool root_began = !opening.root_seen && scan.root_seen();
  job.holds_root = opening.in_content || root_began;
  job.has_records =
      opening.in_content || (root_began && scan.root_is_element());
  job.after_root = opening.root_seen && !opening.in_content;
  job.root_name = &scan.root_name();
  job.must_fail = must_fail;
  job.last = last;
  job.depth = scan.take_max_depth();
}

// How an error's column is counted: in bytes of the text, or, for a text
// converted to UTF-8, in bytes of the source, whose characters took one
// byte each, or two (four beyond U+FFFF) in UTF-16.
enum class column_units { bytes, one_byte_characters, utf16 };

using settled_columns =
    std::unordered_map<std::string,
                       std::unordered_map<std::string, settled_type>>;

// What a batch records of its records' cells.
struct record_settings {
  bool keep_cells = true;
  // When set, only these tables keep cells.
  const std::unordered_set<std::string> *chosen = nullptr;
  // When set, the columns it leaves out are read past: no cell, no column.
  const column_choice *kept_columns = nullptr;
  column_units columns = column_units::bytes;
  // For a read that makes typed columns: which fields are read as "_id"
  // columns, and whether the records' order is kept for errors.
  const type_spec *types = nullptr;
  bool record_order = false;
  // The attributes of records are read as cells, before their elements.
  bool attributes = false;
  // For a first pass that keeps no cells: the kinds of the values of every
  // guessed column, combined per batch, and the values only R can type.
  bool settle = false;
  // For a read in parts after a first pass: what the pass settled each
  // guessed column as, by table and column, where it settled one as
  // logical, integer or double.
  const settled_columns *settled = nullptr;
  // R's NA for doubles, which parsed columns hold for their missing cells.
  double na_real = 0;
};

// The source bytes the UTF-8 text [s, s + n) stands for, by `units`.
uint64_t count_units(const char *s, std::size_t n, column_units units);

// The host's check for a pending interrupt, which throws to stop the call.
// Only the calling thread may ask the host, so only its parser gets one.
using interrupt_check = void (*)();

// Pool blocks kept from batch to batch: rapidxml frees its blocks when a
// document is cleared, so without this every batch would fault in fresh
// memory. Also where a long parse learns that it should stop: the parser
// lets its allocator throw and unwinds from any depth.
class block_keeper {
public:
  // With `check`, it is run on every block; otherwise `stop` is watched.
  block_keeper(interrupt_check check, const std::atomic<bool> *stop)
      : check_(check), stop_(stop) {}
  ~block_keeper();
  block_keeper(const block_keeper &) = delete;
  block_keeper &operator=(const block_keeper &) = delete;

  void *take(std::size_t size);
  void give(void *block);
  // The most bytes of blocks held at once, in use and kept.
  std::size_t most_held() const { return most_held_; }

private:
  interrupt_check check_;
  const std::atomic<bool> *stop_;
  std::vector<void *> kept_;
  std::size_t held_ = 0, most_held_ = 0;
};

// Thrown through the parser when the call is stopping.
struct batch_stopped {};

// One thread's means of parsing batches: a document, the buffer it parses
// in place, its pool blocks and its cache of values.
class batch_parser {
public:
  // `kinds`, for a read that makes typed columns: where the kinds of the
  // dictionary's values go as they are added. `keep_text`: each batch's
  // copy is kept as long as the parser, and its values go to the
  // dictionary as views of it (value_dictionary::keep_view), for a small
  // text read as text alone.
  batch_parser(value_dictionary &dictionary, value_kinds *kinds,
               uint64_t seed, const record_settings &settings,
               interrupt_check check, const std::atomic<bool> *stop,
               bool keep_text = false);
  ~batch_parser();
  batch_parser(const batch_parser &) = delete;
  batch_parser &operator=(const batch_parser &) = delete;

  // Parses the job and records its cells. A syntax error is the job's
  // outcome; anything else (memory, an interrupt) is thrown.
  void run(batch_job &job);
  // About the most memory the parser has held, which its end frees.
  std::size_t footprint() const;

private:
  void fail_at(batch_job &job, std::size_t at, const char *message,
               bool normalised) const;
  void record(const xml_node *root, batch_job &job);
  void place_unexpanded(batch_job &job);
  void note_pieces(uintptr_t field, int32_t record, int32_t t, int32_t d,
                   int32_t row);
  template <bool typed> void number_text_cells();
  void combine_kinds(batch_records &out) const;
  void start_settling(batch_table &part, std::size_t t);
  void settle_value(batch_records &out, std::size_t t, int32_t d,
                    const char *s, std::size_t n);
  void end_settling(batch_records &out);
  void plan_columns(batch_table &part, std::size_t t);
  void parse_fields(batch_records &out);
  void guess_fields(batch_records &out);
  void end_guessing(batch_records &out);

  block_keeper keeper_;
  std::unique_ptr<xml_document> doc_;
  // Where the batch is copied to be parsed in place; not cleared first,
  // as the copy fills it.
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_ = 0;
  bool keep_text_;
  std::vector<std::unique_ptr<char[]>> kept_texts_;
  std::size_t kept_bytes_ = 0;
  value_dictionary &dictionary_;
  value_kinds *kinds_;
  uint64_t seed_;
  const record_settings &settings_;
  // Scratch of the recording, kept for the next batch.
  name_list tables_;
  std::vector<name_list> columns_;
  std::vector<int32_t> record_table_;
  // The records' fields (see batch_parse.cpp), each with its distinct
  // column; per table of the batch, the distinct column of each column.
  //
  // These records are built in place (emplace_back): a braced temporary is
  // copied into the vector by loads wider than the stores that built it,
  // which stalls the parse at every field.
  struct field_at {
    field_at(uintptr_t ref, int32_t distinct) : ref(ref), distinct(distinct) {}
    uintptr_t ref;
    int32_t distinct;
  };
  std::vector<field_at> fields_;
  std::vector<std::vector<int32_t>> distinct_at_;
  std::vector<int32_t> distinct_count_;
  std::vector<int32_t> next_row_;
  std::vector<uint8_t> wanted_; // by the batch's table: its cells are kept
  std::vector<int64_t> rows_left_; // by the batch's table, -1: no bound
  // By the batch's table: the names of the columns kept, or null for all.
  std::vector<const std::unordered_set<std::string> *> kept_of_;
  struct text_cell {
    text_cell(const char *bytes, std::size_t size, int32_t *cell)
        : bytes(bytes), size(size), hash(0), cell(cell) {}
    const char *bytes;
    std::size_t size;
    uint64_t hash;
    int32_t *cell;
  };
  std::vector<text_cell> text_cells_;
  // For a typed read, by text cell: whether its column needs its value's
  // kinds.
  std::vector<uint8_t> text_kinds_;
  // The fields of parsed columns, in document order; a field written over
  // by a later one of its row is no longer `live`.
  struct parsed_field {
    parsed_field(const char *bytes, uint32_t size, int32_t table,
                 int32_t distinct, int32_t row, int32_t record)
        : bytes(bytes), size(size), table(table), distinct(distinct), row(row),
          record(record), live(true) {}
    const char *bytes;
    uint32_t size;
    int32_t table, distinct, row, record;
    bool live;
  };
  std::vector<parsed_field> parsed_fields_;
  static void hold_field(std::vector<parsed_field> &fields, int32_t &cell,
                         std::string_view value, int32_t table,
                         int32_t distinct, int32_t row, int32_t record);
  // Per table of the batch and distinct column: the kind bit its values
  // need, and whether a first pass settled it.
  struct parsed_column {
    uint16_t need;
    bool settled;
  };
  std::vector<std::vector<parsed_column>> parsed_columns_;
  // The fields of guessed columns, in document order, as for the parsed
  // ones, and the number each field's value reads as.
  std::vector<parsed_field> guessed_fields_;
  std::vector<double> guessed_x_;
  std::vector<uint8_t> guessed_form_;
  // Per table of the batch and distinct column, for a guessed column: its
  // values' kinds so far, whether they may all still be numbers or
  // logicals (`open`), whether a logical is among them, and whether -0 is.
  struct guessing {
    uint16_t all, any;
    bool candidate, open, truths, negative_zero;
  };
  std::vector<std::vector<guessing>> guessing_;
  // Guessed columns this parser found text in an earlier batch, by table
  // and column name (a zero byte between): text whatever a later batch
  // holds, so their cells go to the dictionary at once.
  std::unordered_set<std::string> text_guessed_;
  // Per table of the batch kept and distinct column: whether its values'
  // kinds are needed (a guessed column's, or a factor's), not those of
  // columns read as text.
  std::vector<std::vector<uint8_t>> kinds_wanted_;
  // The batch's references that need a closer look, and the text of the
  // entities among them, saved before the parse rewrites it.
  std::vector<reference_note> notes_;
  std::string entity_texts_;
  std::vector<uint32_t> entity_text_at_; // by note
  bool unexpanded_ = false;
  // Where each record and each piece of a cell's text starts, to find the
  // cell of an entity left as written.
  struct piece {
    const char *at;
    int32_t record, table, column, row;
  };
  std::vector<const char *> record_at_;
  std::vector<piece> pieces_;
  // A first pass's kinds so far, per table of the batch and distinct
  // column: combined with AND and OR, and whether the column is guessed
  // and could still be something other than text.
  struct settling {
    uint16_t all, any;
    bool open;
  };
  std::vector<std::vector<settling>> settling_;
};

// The integer in the text [s, s + n), read as atoi reads it (leading white
// space, a sign, decimal digits up to the first other character, 0 when
// there are none). atoi leaves overflow undefined; here it saturates at
// +-2147483647, which also keeps R's NA (-2147483648) out of the result.
// `whole`: the text is that number, with white space around it at most, or
// white space alone.
int parse_id(const char *s, std::size_t n, bool &whole);

// Newlines in [s, s + n): how many, and the position of the last (-1: none).
void count_newlines(const char *s, std::size_t n, uint64_t &count,
                    int64_t &last);

} // namespace quarnex

#endif
