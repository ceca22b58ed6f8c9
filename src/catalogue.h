#ifndef QUARNEX_CATALOGUE_H
#define QUARNEX_CATALOGUE_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnex {

class value_dictionary;
struct type_spec;
enum class settled_type : uint8_t;

// How a batch holds the cells of a typed read's column whose type is known
// before its cells are read: parsed there into what the column holds, with
// no value in the dictionary. `none`: the cells are numbers of values.
enum class parsed_as : uint8_t { none, integer, logical, real, date, datetime };

// R's strings and vectors are indexed by 32-bit integers.
constexpr std::size_t max_r_string = INT_MAX;

// A list of names in the order they were added. Repeats are allowed, and
// every position remembers where its name first occurs, so that lookups by
// name cost the same however long the list grows. The list does not own
// the bytes of its names.
struct name_list {
  struct places {
    int32_t first;
    std::vector<int32_t> later; // ascending; empty unless the name repeats
  };
  // A short list is searched from end to end: that is faster than hashing
  // the name, and spares a small document the index's allocations.
  static constexpr std::size_t unindexed = 16;
  std::vector<std::string_view> names;
  std::vector<int32_t> first_of;
  // Every name, once the list holds `unindexed` of them.
  std::unordered_map<std::string_view, places> index;

  void clear() {
    names.clear();
    first_of.clear();
    index.clear();
  }
};

int32_t append(name_list &list, std::string_view name);

// The position of an entry equal to `name`, searching from `hint` to the end
// and then from the start; -1 when there is none.
int32_t find_position(const name_list &list, std::string_view name,
                      int32_t hint);

bool column_is_id(std::string_view name);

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

// "'name'", cut short for a message.
std::string quoted(std::string_view s);

// The cells a batch holds for a cell its record leaves out.
constexpr int32_t absent_id = INT_MIN; // never an id: those saturate
constexpr int32_t absent_text = -1;    // never a value's number
// A text cell a field has written, whose value is numbered once the batch's
// records are read.
constexpr int32_t numbered_later = -2;

// A cell of a parsed column: its distinct column and row, its kinds and
// number (value_kinds.h), and where its text is in its batch_table's
// parsed_bytes.
struct parsed_cell {
  int32_t distinct;
  int32_t row;
  uint16_t flags;
  double number;
  std::size_t from, size;
};

// How the text of a guessed cell held as a number is written: a decimal
// written plainly with this many digits after its point (0: none, and no
// point), from its number and no other way ("-" for a negative, no "+",
// no white space, no zeros in front but the one before a point, a digit
// on each side of a point, its digits as one number below
// guessed_digits_below); one of the texts named here; or as kept in the
// batch's guessed_texts (keep_text()).
namespace guessed_form {
constexpr uint8_t most_places = 17;
constexpr uint8_t empty = 100;    // ""
constexpr uint8_t na = 101;       // "NA"
constexpr uint8_t true_word = 102, true_letter = 103, false_word = 104,
                  false_letter = 105; // "TRUE", "T", "FALSE", "F"
constexpr uint8_t kept = 254;
constexpr uint8_t left_out = 255; // no cell: the record leaves it out

// A text appended to `to`: its length in one byte, or in four after a
// byte 255, then its bytes; read back from `at`, which moves past it.
inline void keep_text(std::string &to, std::string_view s) {
  if (s.size() < 255) {
    to.push_back(static_cast<char>(s.size()));
  } else {
    const uint32_t n = static_cast<uint32_t>(s.size());
    to.push_back(static_cast<char>(255));
    to.append(reinterpret_cast<const char *>(&n), sizeof n);
  }
  to.append(s.data(), s.size());
}
inline std::string_view kept_text(const std::string &from, std::size_t &at) {
  std::size_t n = static_cast<unsigned char>(from[at++]);
  if (n == 255) {
    uint32_t long_n;
    std::memcpy(&long_n, from.data() + at, sizeof long_n);
    n = long_n;
    at += sizeof long_n;
  }
  const std::string_view s(from.data() + at, n);
  at += n;
  return s;
}
} // namespace guessed_form
// Below 2^50 the digits of a plain decimal come back exactly from its
// double times the power of ten of its places, rounded.
constexpr uint64_t guessed_digits_below = uint64_t(1) << 50;

// How many cells that do not fit their types a read lists; it counts them
// all.
constexpr std::size_t misfits_kept = 1000;

// One table's records within one batch. Its columns are those the batch's
// records name: for the table's first record in the batch, all of its
// fields, repeats included; then each new name of a later record. A name's
// cells go to the first column of that name; those first columns are the
// batch's distinct columns.
struct batch_table {
  std::string_view name;
  int32_t rows = 0;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> distinct;
  std::vector<uint8_t> distinct_is_id;
  // rows x distinct columns, column after column: an id, or the number of
  // a value in the column's dictionary. Empty unless the cells are kept.
  std::vector<int32_t> cells;
  // The dictionary of the thread that read the batch.
  value_dictionary *dictionary = nullptr;
  // For a read that makes typed columns: per distinct text column, the
  // kinds of its values (value_kinds.h), the read bits of all of them
  // combined with AND and the ask bits with OR. A first pass that settles
  // guessed columns fills them without keeping the cells.
  std::vector<uint16_t> kinds;
  // Per distinct column, empty where none is parsed: how it is parsed. A
  // parsed integer or logical column's cells are the column's values; those
  // of the others are doubles, whose high halves are in `real_highs`, rows
  // after rows from `real_of` (set_real()), so that a batch holds no more
  // bytes of a double than its column will. For a parsed column, `kinds`
  // combines every cell, `plain_kinds` those not left for R (for_r).
  std::vector<parsed_as> parsed;
  std::vector<int32_t> real_of;
  std::vector<uint32_t> real_highs;
  std::vector<uint16_t> plain_kinds;
  // Cells of parsed columns, with their texts in `parsed_bytes`: those
  // whose values do not fit their columns' types (where the records' order
  // is kept, only those of the batch's records before the first that
  // brings its count past `misfits_kept`), and those only R can read, all
  // of them.
  std::vector<parsed_cell> misfits, for_r;
  std::string parsed_bytes;
  // How many cells do not fit, in columns a first pass did not settle [0]
  // and in those it did [1].
  uint64_t misfit_count[2] = {};

  // Per distinct column, empty where none is: where the cells of a guessed
  // column whose values in the batch all read as numbers, or all as
  // logicals, are held as those (-1: they are not). Its type is only known
  // once every batch is read, so each cell also says how its text is
  // written (guessed_form), to become a value of the dictionary (hashed
  // with `seed`) should the column be made of strings after all: most
  // texts are written as their numbers are, and only the others are kept,
  // in `guessed_texts`, in the order of their rows. The numbers (R's NA for
  // the texts read as missing, 1 and 0 for logicals) are doubles, whose
  // low halves are in `cells` and high halves in `guessed_highs`, rows
  // after rows from `guessed_high_of` (by the place `guessed_of` gives);
  // where that is -1, the column's numbers in the batch are all logicals
  // or whole numbers within R's integers (no -0), and its cells are those
  // numbers, INT_MIN for NA. `guessed_truths`: the column held logicals.
  std::vector<int32_t> guessed_of;
  std::vector<int32_t> guessed_high_of;
  std::vector<uint32_t> guessed_highs;
  std::vector<uint8_t> guessed_forms;
  std::vector<std::string> guessed_texts;
  std::vector<uint8_t> guessed_truths;
  uint64_t seed = 0;

  bool is_guessed(std::size_t d) const {
    return !guessed_of.empty() && guessed_of[d] >= 0;
  }
  std::size_t guessed_at(std::size_t d, std::size_t row) const {
    return static_cast<std::size_t>(guessed_of[d]) *
               static_cast<std::size_t>(rows) +
           row;
  }
  void set_guessed(std::size_t d, std::size_t row, double x) {
    const std::size_t n = static_cast<std::size_t>(rows);
    int32_t &cell = cells[d * n + row];
    const int32_t high =
        guessed_high_of[static_cast<std::size_t>(guessed_of[d])];
    if (high < 0) {
      cell = std::isnan(x) ? INT_MIN : static_cast<int32_t>(x);
      return;
    }
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint32_t low = static_cast<uint32_t>(bits);
    std::memcpy(&cell, &low, sizeof low);
    guessed_highs[static_cast<std::size_t>(high) * n + row] =
        static_cast<uint32_t>(bits >> 32);
  }
  // NaN for NA.
  double guessed_number(std::size_t d, std::size_t row) const {
    const std::size_t n = static_cast<std::size_t>(rows);
    const int32_t cell = cells[d * n + row];
    const int32_t high =
        guessed_high_of[static_cast<std::size_t>(guessed_of[d])];
    if (high < 0)
      return cell == INT_MIN ? std::numeric_limits<double>::quiet_NaN()
                             : static_cast<double>(cell);
    uint32_t low;
    std::memcpy(&low, &cell, sizeof low);
    const uint64_t bits =
        static_cast<uint64_t>(
            guessed_highs[static_cast<std::size_t>(high) * n + row])
            << 32 |
        low;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }

  bool is_parsed(std::size_t d) const {
    return !parsed.empty() && parsed[d] != parsed_as::none;
  }
  void set_real(std::size_t d, std::size_t row, double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint32_t low = static_cast<uint32_t>(bits);
    const std::size_t n = static_cast<std::size_t>(rows);
    std::memcpy(&cells[d * n + row], &low, sizeof low);
    real_highs[static_cast<std::size_t>(real_of[d]) * n + row] =
        static_cast<uint32_t>(bits >> 32);
  }
  double real(std::size_t d, std::size_t row) const {
    uint32_t low;
    const std::size_t n = static_cast<std::size_t>(rows);
    std::memcpy(&low, &cells[d * n + row], sizeof low);
    const uint64_t bits =
        static_cast<uint64_t>(
            real_highs[static_cast<std::size_t>(real_of[d]) * n + row])
            << 32 |
        low;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }

  // Where the merge put the batch: the table, the table's row of the
  // batch's first row, and each distinct column's column in the table.
  int32_t table = -1;
  int32_t first_row = 0;
  std::vector<int32_t> column_of;
};

struct oversized_value {
  std::size_t bytes = 0; // 0: none
  int32_t table = 0;     // in batch_records::tables
  int32_t column = 0;    // a distinct column
  int32_t row = 0;       // in the batch
};

// What a read met that it could not put in a cell, by kind, in a batch or
// in the whole text: how many, and where the first was.
enum unread_kind : uint8_t {
  unread_id,          // an "_id" cell atoi does not read whole
  unread_nested,      // a cell with elements inside
  unread_overwritten, // a cell of a record written again
  unread_after_root,  // an element after the root element
  unread_unexpanded,  // a reference to an entity left as it is written
  unread_attributes,  // an attribute of a record, not read
  unread_kinds
};

// Each kind as the R functions name it, in the order of the kinds: the
// order every report lists them in, a joined one too. A copy in each file,
// not one inline variable: the loader would share that with another build
// of the library loaded beside this one, as bench/builds.R loads two.
constexpr const char *const unread_kind_names[] = {
    "id", "nested", "overwritten", "after_root", "unexpanded", "attributes"};
static_assert(sizeof unread_kind_names / sizeof *unread_kind_names ==
                  unread_kinds,
              "every kind has its name");

// Where a batch met one: its table (in batch_records::tables), distinct
// column (or -1) and row within the batch, and what it was.
struct unread_place {
  int32_t table = -1;
  int32_t column = -1;
  int32_t row = 0;
  std::string detail;
};

struct unread_counts {
  uint64_t count[unread_kinds] = {};
  unread_place first[unread_kinds];

  // One more of `kind`; `detail()` is asked only for the first.
  template <class F>
  void add(unread_kind kind, int32_t table, int32_t column, int32_t row,
           F &&detail, uint64_t n = 1) {
    if (count[kind] == 0)
      first[kind] = {table, column, row, detail()};
    count[kind] += n;
  }
};

// The same for a whole read, merged in document order: where the first of
// each kind was ("table 't', column 'c', row 3"), and what it was.
struct unread_report {
  uint64_t count[unread_kinds] = {};
  std::string place[unread_kinds];
  std::string detail[unread_kinds];

  bool any() const {
    for (uint64_t n : count)
      if (n > 0)
        return true;
    return false;
  }
};

// A value of a guessed column that only R can type, kept by a first pass
// for R to say what it is: its table in the batch, its distinct column
// there, and its bytes in batch_records::asked_bytes.
struct asked_value {
  int32_t table;
  int32_t distinct;
  std::size_t from, size;
};

// What a batch of records leaves behind once its tree is gone.
struct batch_records {
  std::vector<batch_table> tables; // in order of first appearance
  std::unique_ptr<char[]> names;   // the bytes of the tables' names
  oversized_value oversized;       // the batch's first value R cannot hold
  // For a read whose columns may fail to convert: the table of each record,
  // in document order, so that the first failing cell can be found.
  std::vector<int32_t> record_tables;
  std::vector<asked_value> asked;
  std::string asked_bytes;
};

// The tables a first pass found, as a read in parts starts each part's
// catalogue from: their names, their columns (as the document names them,
// repeats included), their rows, and what each guessed column was settled
// as (empty where nothing was).
struct catalogue_seed {
  std::vector<std::string> tables;
  std::vector<std::vector<std::string>> columns;
  std::vector<int32_t> rows;
  std::vector<std::vector<settled_type>> settled;
};

// The document is not the one a first pass found: it changed in between.
struct dump_changed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The tables of the whole document, merged batch by batch in document
// order, so that tables, columns and repeated names stand exactly where a
// reading of the whole document in one walk puts them.
class table_catalogue {
public:
  // Which columns are read by the rule for "_id" columns: by default those
  // whose names end in "_id".
  void use_types(const type_spec *types) { types_ = types; }
  // Starts from the tables, columns and settled types of a first pass, in
  // their order, with no rows: a batch then adds rows alone, and one that
  // names a table or column the seed lacks throws dump_changed. The seed
  // must outlive the catalogue.
  void seed(const catalogue_seed &seed);
  // Throws std::length_error where a table, its rows or a name would pass
  // what R can hold.
  void merge(batch_records &batch);
  // Once the batch merged last is read for what it holds beside its cells,
  // it keeps only the tables whose cells it keeps: the others are counted
  // already, and held for every batch of a read that keeps a table or a
  // few columns they outweigh the cells.
  void keep_only_cells(batch_records &batch);

  std::size_t size() const { return rows_.size(); }
  const name_list &tables() const { return tables_; }
  int32_t rows(std::size_t t) const { return rows_[t]; }
  const name_list &columns(std::size_t t) const { return columns_[t]; }
  const std::vector<bool> &column_is_id(std::size_t t) const {
    return column_is_id_[t];
  }
  // The batches that keep cells of table t, in document order.
  const std::vector<batch_table *> &parts(std::size_t t) const {
    return parts_[t];
  }
  // What the seed settled each column of table t as, or null.
  const std::vector<settled_type> *settled(std::size_t t) const {
    return seed_ && t < seed_->settled.size() && !seed_->settled[t].empty()
               ? &seed_->settled[t]
               : nullptr;
  }

private:
  std::string_view keep(std::string_view name);

  const type_spec *types_ = nullptr;
  const catalogue_seed *seed_ = nullptr;
  std::deque<std::string> names_; // the bytes of every name below
  name_list tables_;
  table_finder find_table_;
  std::vector<int32_t> rows_;
  std::vector<name_list> columns_;
  std::vector<std::vector<bool>> column_is_id_;
  std::vector<std::vector<batch_table *>> parts_;
};

} // namespace quarnex

#endif
