#include "batch_parse.h"

#include "typed_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quarnex {

namespace {

// rapidxml's allocator functions take no context, so the keeper of the
// thread's current parse is found here.
thread_local block_keeper *current_keeper = nullptr;

struct keeper_scope {
  block_keeper *saved;
  explicit keeper_scope(block_keeper &k) : saved(current_keeper) {
    current_keeper = &k;
  }
  ~keeper_scope() { current_keeper = saved; }
  keeper_scope(const keeper_scope &) = delete;
  keeper_scope &operator=(const keeper_scope &) = delete;
};

// A block remembers its size in front of what the pool gets.
constexpr std::size_t block_header = 16;
constexpr std::size_t blocks_kept = 4;

void *new_block(std::size_t size) {
  char *raw = static_cast<char *>(::operator new(size + block_header));
  std::memcpy(raw, &size, sizeof size);
  return raw + block_header;
}

std::size_t block_size(void *block) {
  std::size_t size;
  std::memcpy(&size, static_cast<char *>(block) - block_header, sizeof size);
  return size;
}

void delete_block(void *block) {
  ::operator delete(static_cast<char *>(block) - block_header);
}

void *pool_block(std::size_t size) {
  return current_keeper ? current_keeper->take(size) : new_block(size);
}

void free_pool_block(void *block) {
  if (current_keeper)
    current_keeper->give(block);
  else
    delete_block(block);
}

std::string_view name_of(const xml_node *n) {
  return {n->name(), n->name_size()};
}

// A copy of `s` in `to`, which moves on past it.
std::string_view copied(std::string_view s, char *&to) {
  if (!s.empty())
    std::memcpy(to, s.data(), s.size());
  std::string_view kept(to, s.size());
  to += s.size();
  return kept;
}

} // namespace

block_keeper::~block_keeper() {
  for (void *block : kept_)
    delete_block(block);
}

void *block_keeper::take(std::size_t size) {
  if (check_)
    check_();
  else if (stop_ && stop_->load(std::memory_order_relaxed))
    throw batch_stopped{};
  for (std::size_t i = kept_.size(); i-- > 0;) {
    if (block_size(kept_[i]) >= size) {
      void *block = kept_[i];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return block;
    }
  }
  void *block = new_block(size);
  held_ += size;
  most_held_ = std::max(most_held_, held_);
  return block;
}

// A batch far larger than most leaves many blocks behind; only a few are
// worth keeping for the batches after it.
void block_keeper::give(void *block) {
  if (kept_.size() < blocks_kept) {
    kept_.push_back(block);
    return;
  }
  held_ -= block_size(block);
  delete_block(block);
}

// The text cells' numbers, with the dictionary's reads asked for ahead; for
// a typed read, the kind of each value new to the dictionary.
template <bool typed> void batch_parser::number_text_cells() {
  constexpr std::size_t ahead = 16;
  const std::size_t n_text = text_cells_.size();
  dictionary_.expect(n_text);
  for (text_cell &c : text_cells_)
    c.hash = hash_bytes(c.bytes, c.size, seed_);
  for (std::size_t i = 0; i < n_text; ++i) {
    if (i + ahead < n_text)
      dictionary_.prefetch_slot(text_cells_[i + ahead].hash);
    if (i + ahead / 2 < n_text)
      dictionary_.prefetch_record(text_cells_[i + ahead / 2].hash);
    const text_cell &c = text_cells_[i];
    const uint32_t known = dictionary_.size();
    const uint32_t n = dictionary_.number({c.bytes, c.size}, c.hash);
    if (typed && n == known) {
      if (text_kinds_[i])
        kinds_->add(c.bytes, c.size);
      else
        kinds_->add_unknown();
    } else if (typed && text_kinds_[i] && kinds_->flags[n] == kind::unknown) {
      kinds_->settle(n, c.bytes, c.size);
    }
    *c.cell = static_cast<int32_t>(n);
  }
}

// Each text column's kinds, which the calling thread combines over the
// batches into the column's type.
void batch_parser::combine_kinds(batch_records &out) const {
  const uint16_t *flags = kinds_->flags.data();
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    batch_table &part = out.tables[t];
    if (part.cells.empty())
      continue;
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    part.kinds.assign(part.distinct.size(), 0);
    // Those of columns read as text are not worked out, nor wanted.
    const std::vector<uint8_t> &wanted = kinds_wanted_[t];
    for (std::size_t d = 0; d < part.distinct.size(); ++d) {
      if (part.distinct_is_id[d] || part.is_parsed(d) || part.is_guessed(d) ||
          !wanted[d])
        continue;
      uint16_t all = kind::reads, any = 0;
      combine_cells(part.cells.data() + d * rows, rows, flags, all, any);
      part.kinds[d] = static_cast<uint16_t>((all & kind::reads) |
                                            (any & kind::asks));
    }
  }
}

// A column whose values cannot all be logical or numbers is text, whatever
// else its values are: its later values need no look.
constexpr uint16_t not_text = kind::logical | kind::integer | kind::real;

void batch_parser::start_settling(batch_table &part, std::size_t t) {
  if (settling_.size() <= t)
    settling_.resize(t + 1);
  std::vector<settling> &columns = settling_[t];
  columns.assign(part.distinct.size(), settling{kind::reads, 0, false});
  for (std::size_t d = 0; d < part.distinct.size(); ++d)
    columns[d].open = !part.distinct_is_id[d] &&
                      settings_.types->guesses(part.name, part.distinct[d]);
  part.kinds.assign(part.distinct.size(), kind::reads);
}

void batch_parser::settle_value(batch_records &out, std::size_t t, int32_t d,
                                const char *s, std::size_t n) {
  settling &c = settling_[t][static_cast<std::size_t>(d)];
  if (!c.open)
    return;
  double number;
  const uint16_t k = value_kind(s, n, *kinds_->spaces, kinds_->reach,
                                *kinds_->spec, number);
  c.all &= k;
  c.any |= k;
  if (!(c.all & not_text)) {
    c.open = false;
    return;
  }
  if (k & kind::ask_kind) {
    out.asked.push_back(
        {static_cast<int32_t>(t), d, out.asked_bytes.size(), n});
    out.asked_bytes.append(s, n);
  }
}

void batch_parser::end_settling(batch_records &out) {
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    batch_table &part = out.tables[t];
    if (part.kinds.empty() || !part.cells.empty())
      continue;
    for (std::size_t d = 0; d < part.kinds.size(); ++d) {
      const settling &c = settling_[t][d];
      part.kinds[d] =
          static_cast<uint16_t>((c.all & kind::reads) | (c.any & kind::asks));
    }
  }
}

// Which of a kept table's columns are parsed as their cells are read: those
// whose type is known before, as the tables will be made; and which need
// their values' kinds: those not known to be text.
void batch_parser::plan_columns(batch_table &part, std::size_t t) {
  const type_spec &spec = *settings_.types;
  const std::size_t n = part.distinct.size();
  if (parsed_columns_.size() <= t) {
    parsed_columns_.resize(t + 1);
    kinds_wanted_.resize(t + 1);
  }
  std::vector<parsed_column> &columns = parsed_columns_[t];
  columns.assign(n, parsed_column{0, false});
  kinds_wanted_[t].assign(n, 1);
  part.parsed.assign(n, parsed_as::none);
  bool any = false;
  const std::unordered_map<std::string, settled_type> *settled = nullptr;
  if (settings_.settled) {
    const auto found = settings_.settled->find(std::string(part.name));
    if (found != settings_.settled->end())
      settled = &found->second;
  }
  for (std::size_t d = 0; d < n; ++d) {
    if (part.distinct_is_id[d])
      continue;
    column_type type;
    if (!spec.named_type(part.name, part.distinct[d], type))
      type = spec.unnamed_type(part.distinct[d]);
    settled_type by_seed = settled_type::none;
    if (settled) {
      const auto found = settled->find(std::string(part.distinct[d]));
      if (found != settled->end())
        by_seed = found->second;
    }
    made_as how;
    if (!known_made_as(type, by_seed, spec.na_text, how)) {
      if (settings_.settled)
        continue;
      if (!text_guessed_.empty()) {
        std::string key(part.name);
        key.push_back('\0');
        key.append(part.distinct[d]);
        // Text already, whatever its values here are: their kinds are not
        // worked out, as for a column read as text.
        if (text_guessed_.count(key)) {
          kinds_wanted_[t][d] = 0;
          continue;
        }
      }
      if (part.guessed_of.empty())
        part.guessed_of.assign(n, -1);
      part.guessed_of[d] = 0;
      continue;
    }
    kinds_wanted_[t][d] = !made_of_strings(how);
    part.parsed[d] = parsed_for(how);
    if (part.parsed[d] == parsed_as::none)
      continue;
    columns[d] = {needed_kind(type, by_seed), by_seed != settled_type::none};
    any = true;
  }
  if (!any) {
    part.parsed.clear();
    return;
  }
  const std::size_t rows = static_cast<std::size_t>(part.rows);
  part.real_of.assign(n, -1);
  int32_t reals = 0;
  for (std::size_t d = 0; d < n; ++d) {
    const parsed_as as = part.parsed[d];
    if (as == parsed_as::real || as == parsed_as::date ||
        as == parsed_as::datetime)
      part.real_of[d] = reals++;
  }
  part.real_highs.assign(rows * static_cast<std::size_t>(reals), 0);
  part.plain_kinds.assign(n, 0);
}

// The values of the parsed columns' fields, each read as the dictionary's
// values are (value_kind()), into the columns' cells; their kinds
// combined per column; the cells that do not fit their types noted, and
// those only R can read kept for it.
void batch_parser::parse_fields(batch_records &out) {
  // Every cell is NA until its field's value is read: those left out, and
  // those that do not fit or that R reads. The fields' places the cells
  // held are needed no more.
  bool any = false;
  for (batch_table &part : out.tables) {
    if (part.parsed.empty())
      continue;
    any = true;
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    for (std::size_t d = 0; d < part.parsed.size(); ++d) {
      if (part.parsed[d] == parsed_as::none)
        continue;
      if (part.real_of[d] < 0) {
        std::fill_n(part.cells.data() + d * rows, rows, INT_MIN);
        continue;
      }
      for (std::size_t i = 0; i < rows; ++i)
        part.set_real(d, i, settings_.na_real);
    }
  }
  if (!any)
    return;
  struct combined {
    uint16_t all = kind::reads, any = 0, plain_all = kind::reads, plain_any = 0;
  };
  std::vector<std::vector<combined>> kinds(out.tables.size());
  for (std::size_t t = 0; t < out.tables.size(); ++t)
    kinds[t].resize(out.tables[t].parsed.size());
  const space_table &spaces = *kinds_->spaces;
  const decimal_reach reach = kinds_->reach;
  const type_spec &spec = *kinds_->spec;
  constexpr uint16_t read_as_na = kind::blank | kind::na_text;
  // Where the records' order is kept, the cells that do not fit are kept
  // for as many records as the first `misfits_kept` of them take.
  const bool all_misfits = !settings_.record_order;
  std::size_t kept[2] = {0, 0}, kept_before[2] = {0, 0};
  int32_t record = -1;
  for (const parsed_field &f : parsed_fields_) {
    if (!f.live)
      continue;
    batch_table &part = out.tables[static_cast<std::size_t>(f.table)];
    const std::size_t d = static_cast<std::size_t>(f.distinct);
    const std::size_t at = d * static_cast<std::size_t>(part.rows) +
                           static_cast<std::size_t>(f.row);
    const parsed_as as = part.parsed[d];
    double x = 0;
    const uint16_t k = value_kind(f.bytes, f.size, spaces, reach, spec, x);
    combined &c = kinds[static_cast<std::size_t>(f.table)][d];
    c.all &= k;
    c.any |= k;
    if ((as == parsed_as::integer || as == parsed_as::real) &&
        (k & kind::asks)) {
      part.for_r.push_back(
          {f.distinct, f.row, k, 0, part.parsed_bytes.size(), f.size});
      part.parsed_bytes.append(f.bytes, f.size);
      continue;
    }
    c.plain_all &= k;
    c.plain_any |= k;
    const parsed_column &column =
        parsed_columns_[static_cast<std::size_t>(f.table)][d];
    // A text read as missing has every bit a type needs.
    if (column.need && !(k & column.need)) {
      if (f.record != record) {
        record = f.record;
        kept_before[0] = kept[0];
        kept_before[1] = kept[1];
      }
      const int which = column.settled ? 1 : 0;
      ++part.misfit_count[which];
      if (all_misfits || kept_before[which] < misfits_kept) {
        ++kept[which];
        part.misfits.push_back(
            {f.distinct, f.row, k, x, part.parsed_bytes.size(), f.size});
        part.parsed_bytes.append(f.bytes, f.size);
      }
      continue;
    }
    if (k & read_as_na)
      continue;
    if (part.real_of[d] >= 0)
      part.set_real(d, static_cast<std::size_t>(f.row), parsed_real(as, k, x));
    else
      part.cells[at] = parsed_int(as, k, x);
  }
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    batch_table &part = out.tables[t];
    for (std::size_t d = 0; d < part.parsed.size(); ++d) {
      if (part.parsed[d] == parsed_as::none)
        continue;
      const combined &c = kinds[t][d];
      part.kinds[d] =
          static_cast<uint16_t>((c.all & kind::reads) | (c.any & kind::asks));
      part.plain_kinds[d] = static_cast<uint16_t>((c.plain_all & kind::reads) |
                                                  (c.plain_any & kind::asks));
    }
  }
}

// The guessed columns' fields. While a column's values in the batch all
// read as numbers, or all as logicals, its cells are held as those, each
// with how its text is written; the fields of a column whose values cannot
// all be numbers or logicals, or that holds a value only R can type, are
// numbered in the dictionary as a text column's are. Which way a batch
// takes changes nothing in the result: the tables make a column held as
// numbers of strings after all from the texts their cells give back.
void batch_parser::guess_fields(batch_records &out) {
  if (guessed_fields_.empty()) {
    for (batch_table &part : out.tables)
      part.guessed_of.clear();
    return;
  }
  if (guessing_.size() < out.tables.size())
    guessing_.resize(out.tables.size());
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    const batch_table &part = out.tables[t];
    guessing_[t].assign(part.guessed_of.size(),
                        guessing{kind::reads, 0, false, false, false, false});
    for (std::size_t d = 0; d < part.guessed_of.size(); ++d)
      guessing_[t][d].candidate = guessing_[t][d].open =
          part.guessed_of[d] >= 0;
  }
  const space_table &spaces = *kinds_->spaces;
  const decimal_reach reach = kinds_->reach;
  const type_spec &spec = *kinds_->spec;
  constexpr uint16_t read_as_na = kind::blank | kind::na_text;
  guessed_x_.resize(guessed_fields_.size());
  guessed_form_.resize(guessed_fields_.size());
  for (std::size_t i = 0; i < guessed_fields_.size(); ++i) {
    const parsed_field &f = guessed_fields_[i];
    if (!f.live)
      continue;
    guessing &g = guessing_[static_cast<std::size_t>(f.table)]
                           [static_cast<std::size_t>(f.distinct)];
    if (!g.open)
      continue;
    double x = 0;
    uint8_t form = 0;
    const uint16_t k =
        guessed_kind(f.bytes, f.size, spaces, reach, spec, x, form);
    g.all &= k;
    g.any |= k;
    if (!(g.all & not_text) || (k & kind::asks)) {
      g.open = false;
      continue;
    }
    if (k & read_as_na) {
      x = settings_.na_real;
    } else if (k & kind::logical) {
      g.truths = true;
      x = (k & kind::is_true) ? 1 : 0;
    } else if (x == 0 && std::signbit(x)) {
      g.negative_zero = true;
    }
    guessed_x_[i] = x;
    guessed_form_[i] = form;
  }
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    batch_table &part = out.tables[t];
    if (part.guessed_of.empty())
      continue;
    int32_t held = 0;
    for (std::size_t d = 0; d < part.guessed_of.size(); ++d) {
      guessing &g = guessing_[t][d];
      if (!g.candidate)
        continue;
      // The numbers held for logicals are truth values: a column that
      // holds one beside values that are no logicals is not held.
      if (g.truths && !(g.all & kind::logical))
        g.open = false;
      if (!(g.all & not_text)) {
        std::string key(part.name);
        key.push_back('\0');
        key.append(part.distinct[d]);
        text_guessed_.insert(std::move(key));
      }
      part.guessed_of[d] = g.open ? held++ : -1;
    }
    if (held == 0) {
      part.guessed_of.clear();
      continue;
    }
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    const std::size_t n = rows * static_cast<std::size_t>(held);
    part.guessed_forms.assign(n, guessed_form::left_out);
    part.guessed_texts.assign(static_cast<std::size_t>(held), std::string());
    part.guessed_truths.assign(static_cast<std::size_t>(held), 0);
    part.guessed_high_of.assign(static_cast<std::size_t>(held), -1);
    // Whole numbers and logicals fit in the cells, with no high halves.
    int32_t wide = 0;
    for (std::size_t d = 0; d < part.guessed_of.size(); ++d) {
      if (part.guessed_of[d] < 0)
        continue;
      const guessing &g = guessing_[t][d];
      const std::size_t h = static_cast<std::size_t>(part.guessed_of[d]);
      part.guessed_truths[h] = g.truths;
      if (!(g.all & (kind::whole | kind::logical)) || g.negative_zero)
        part.guessed_high_of[h] = wide++;
    }
    part.guessed_highs.assign(rows * static_cast<std::size_t>(wide), 0);
    part.seed = seed_;
  }
  for (std::size_t i = 0; i < guessed_fields_.size(); ++i) {
    const parsed_field &f = guessed_fields_[i];
    if (!f.live)
      continue;
    batch_table &part = out.tables[static_cast<std::size_t>(f.table)];
    const std::size_t d = static_cast<std::size_t>(f.distinct);
    const std::size_t row = static_cast<std::size_t>(f.row);
    if (part.is_guessed(d)) {
      part.set_guessed(d, row, guessed_x_[i]);
      const uint8_t form = guessed_form_[i];
      part.guessed_forms[part.guessed_at(d, row)] = form;
      if (form == guessed_form::kept)
        guessed_form::keep_text(
            part.guessed_texts[static_cast<std::size_t>(part.guessed_of[d])],
            {f.bytes, f.size});
      continue;
    }
    int32_t &cell = part.cells[d * static_cast<std::size_t>(part.rows) + row];
    cell = numbered_later;
    text_cells_.emplace_back(f.bytes, f.size, &cell);
    text_kinds_.push_back(1);
  }
}

// The kinds of the guessed columns held as numbers, beside those
// combine_kinds() gives the others.
void batch_parser::end_guessing(batch_records &out) {
  for (std::size_t t = 0; t < out.tables.size(); ++t) {
    batch_table &part = out.tables[t];
    for (std::size_t d = 0; d < part.guessed_of.size(); ++d) {
      if (part.guessed_of[d] < 0)
        continue;
      const guessing &g = guessing_[t][d];
      part.kinds[d] =
          static_cast<uint16_t>((g.all & kind::reads) | (g.any & kind::asks));
    }
  }
}

int parse_id(const char *s, std::size_t n, bool &whole) {
  const char *const end = s + n;
  const auto space = [](char c) {
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
  };
  const auto digit = [](char c) {
    return static_cast<unsigned char>(c - '0') <= 9;
  };
  while (s < end && space(*s))
    ++s;
  const char *sign = s;
  const bool negative = s < end && *s == '-';
  if (s < end && (*s == '-' || *s == '+'))
    ++s;
  const char *digits = s;
  // Nine digits never pass the 32-bit range; only more need the check.
  int64_t value = 0;
  for (const char *short_end = s + std::min<std::ptrdiff_t>(end - s, 9);
       s < short_end && digit(*s); ++s)
    value = value * 10 + (*s - '0');
  for (; s < end && digit(*s); ++s) {
    value = value * 10 + (*s - '0');
    if (value > INT_MAX) {
      whole = false;
      return negative ? -INT_MAX : INT_MAX;
    }
  }
  if (s == digits) {
    // White space alone is an empty cell, not a number lost.
    whole = sign == end;
  } else {
    while (s < end && space(*s))
      ++s;
    whole = s == end;
  }
  return static_cast<int>(negative ? -value : value);
}

// Eight bytes at a time: a byte of x ^ "\n\n..." is zero exactly where a
// newline stands, and the sum below sets the top bit of every byte that is
// not zero, without carries between bytes. Each byte of `lanes` counts the
// newlines its byte saw, summed across the bytes every 255 words, before
// any can pass 255.
void count_newlines(const char *s, std::size_t n, uint64_t &count,
                    int64_t &last) {
  constexpr uint64_t newlines = 0x0a0a0a0a0a0a0a0aULL;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t high = 0x8080808080808080ULL;
  constexpr uint64_t pairs = 0x00ff00ff00ff00ffULL;
  uint64_t found = 0;
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t words = std::min<std::size_t>((n - i) / 8, 255);
    uint64_t lanes = 0;
    for (const char *w = s + i, *stop = w + 8 * words; w < stop; w += 8) {
      uint64_t word;
      std::memcpy(&word, w, sizeof word);
      const uint64_t x = word ^ newlines;
      lanes += (~(((x & low7) + low7) | x) & high) >> 7;
    }
    i += 8 * words;
    lanes = (lanes & pairs) + ((lanes >> 8) & pairs);
    found += (lanes * 0x0001000100010001ULL) >> 48;
  }
  for (; i < n; ++i)
    found += s[i] == '\n';
  count = found;
  last = -1;
  if (found == 0)
    return;
  for (std::size_t j = n; j-- > 0;) {
    if (s[j] == '\n') {
      last = static_cast<int64_t>(j);
      return;
    }
  }
}

uint64_t count_units(const char *s, std::size_t n, column_units units) {
  if (units == column_units::bytes)
    return n;
  uint64_t characters = 0, beyond_bmp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    characters += (b & 0xC0) != 0x80;
    beyond_bmp += b >= 0xF0;
  }
  return units == column_units::utf16 ? 2 * (characters + beyond_bmp)
                                      : characters;
}

batch_parser::batch_parser(value_dictionary &dictionary, value_kinds *kinds,
                           uint64_t seed, const record_settings &settings,
                           interrupt_check check, const std::atomic<bool> *stop,
                           bool keep_text)
    : keeper_(check, stop), doc_(std::make_unique<xml_document>()),
      keep_text_(keep_text), dictionary_(dictionary), kinds_(kinds),
      seed_(seed),
      settings_(settings) {
  doc_->set_allocator(pool_block, free_pool_block);
}

std::size_t batch_parser::footprint() const {
  return keeper_.most_held() + buffer_size_ + kept_bytes_ +
         sizeof(xml_document);
}

batch_parser::~batch_parser() {
  keeper_scope scope(keeper_);
  doc_.reset();
}

void batch_parser::run(batch_job &job) {
  const std::size_t n = static_cast<std::size_t>(job.end - job.start);
  static const std::string no_root;
  const std::string &root = job.root_name ? *job.root_name : no_root;
  const std::size_t prefix = job.opens_in_content ? root.size() + 2 : 1;
  const std::size_t suffix = job.closes_in_content ? root.size() + 3 : 0;
  const std::size_t size = prefix + n + suffix + 1;
  char *text;
  if (keep_text_) {
    kept_texts_.emplace_back(new char[size]);
    kept_bytes_ += size;
    text = kept_texts_.back().get();
  } else {
    if (size > buffer_size_) {
      buffer_.reset();
      buffer_.reset(new char[size]);
      buffer_size_ = size;
    }
    text = buffer_.get();
  }
  char *to = text;
  if (job.opens_in_content) {
    *to++ = '<';
    copied(root, to);
    *to++ = '>';
  } else {
    *to++ = ' ';
  }
  for (const auto &span : job.spans)
    copied({span.first, span.second}, to);
  char *const body = text + prefix;
  // XML reads every CR LF and lone CR as an LF; a batch without a CR, as
  // nearly all are, pays for one search.
  const bool normalised = std::memchr(body, '\r', n) != nullptr;
  // The lines place the errors of the batches after this one.
  if (!job.last) {
    if (normalised)
      count_line_ends(job.spans, n, job.newlines, job.last_newline);
    else
      count_newlines(body, n, job.newlines, job.last_newline);
    if (settings_.columns != column_units::bytes) {
      const std::size_t tail = static_cast<std::size_t>(job.last_newline + 1);
      std::size_t at_span = 0;
      for (const auto &span : job.spans) {
        if (at_span + span.second > tail) {
          const std::size_t from = tail > at_span ? tail - at_span : 0;
          job.tail_units += count_units(span.first + from, span.second - from,
                                        settings_.columns);
        }
        at_span += span.second;
      }
    }
  }
  if (job.count_only.load(std::memory_order_relaxed))
    return;
  const std::size_t kept = normalised ? normalise_line_ends(body, n) : n;
  to = body + kept;
  if (job.closes_in_content) {
    *to++ = '<';
    *to++ = '/';
    copied(root, to);
    *to++ = '>';
  }
  *to = '\0';

  // References XML does not allow make the text malformed where the parser
  // reads them as references; entities it does not expand are reported.
  notes_.clear();
  const bool noted = note_references(body, kept, notes_);
  // The whole text holds records where its root is an element, which only
  // its parse tells: its records' attributes are blanked all the same, and
  // nothing else is.
  const bool blank = settings_.attributes && settings_.keep_cells &&
                     (job.has_records || job.whole_text);
  if (noted || blank)
    place_references(text, to, notes_, blank);
  const reference_note *bad = nullptr;
  unexpanded_ = false;
  entity_texts_.clear();
  entity_text_at_.clear();
  for (const reference_note &note : notes_) {
    if (note.where == reference_note::elsewhere)
      continue;
    if (note.what != reference_note::unexpanded) {
      if (!bad)
        bad = &note;
      continue;
    }
    unexpanded_ = true;
  }
  if (unexpanded_ && settings_.keep_cells) {
    // The parse rewrites the text in place; the entities' names are kept.
    for (const reference_note &note : notes_) {
      entity_text_at_.push_back(static_cast<uint32_t>(entity_texts_.size()));
      if (note.what == reference_note::unexpanded &&
          note.where != reference_note::elsewhere)
        entity_texts_.append(note.at, std::min<std::size_t>(note.size, 64));
    }
    entity_text_at_.push_back(static_cast<uint32_t>(entity_texts_.size()));
  }

  keeper_scope scope(keeper_);
  doc_->clear();
  try {
    doc_->parse<parse_flags>(text);
  } catch (const rapidxml::parse_error &error) {
    doc_->clear();
    const char *where = error.where<char>();
    // The parser refuses a code past U+10FFFF where its output stands,
    // which the note places where its reference starts.
    if (bad && (bad->at < where ||
                std::strcmp(error.what(), "invalid numeric character entity") == 0))
      fail_at(job, static_cast<std::size_t>(bad->at - body),
              reference_error(bad->what), normalised);
    else
      fail_at(job,
              where < body ? 0 : static_cast<std::size_t>(where - body),
              error.what(), normalised);
    return;
  }
  if (bad) {
    doc_->clear();
    fail_at(job, static_cast<std::size_t>(bad->at - body),
            reference_error(bad->what), normalised);
    return;
  }
  if (job.must_fail)
    throw std::logic_error(
        "internal error: the parser read a text whose structure is broken");
  const xml_node *first = doc_->first_node();
  if (job.whole_text) {
    // The parser makes no node of a comment, a processing instruction or a
    // DOCTYPE: the first node is the root, an element or character data,
    // as the scan would have found it.
    job.holds_root = first != nullptr;
    job.has_records = first && first->type() == rapidxml::node_element;
  }
  if (job.has_records)
    record(first, job);
  // Only the first top-level node is read: those after it are counted.
  if (job.holds_root || job.after_root) {
    for (const xml_node *n = job.after_root ? first
                             : first       ? first->next_sibling()
                                           : nullptr;
         n; n = n->next_sibling())
      job.unread.add(unread_after_root, -1, -1, 0, [n] {
        return n->type() == rapidxml::node_element
                   ? quoted(name_of(n))
                   : std::string("character data");
      });
  }
  doc_->clear();
}

// The batch fails at `at`, in its copy of the stretch; the lines and
// columns before it are counted in the stretch's own bytes, which the
// parse has rewritten in the copy.
void batch_parser::fail_at(batch_job &job, std::size_t at, const char *message,
                           bool normalised) const {
  const std::size_t n = static_cast<std::size_t>(job.end - job.start);
  if (normalised)
    at = offset_before_normalising(job.spans, at);
  at = std::min(at, n);
  job.failed = true;
  job.message = message;
  job.error_at = at;
  count_line_ends(job.spans, at, job.newlines_before,
                  job.last_newline_before);
  if (settings_.columns != column_units::bytes) {
    // The bytes since that newline, in the stretch's own bytes again.
    const std::size_t from =
        static_cast<std::size_t>(job.last_newline_before + 1);
    std::size_t at_span = 0;
    for (const auto &span : job.spans) {
      const std::size_t a = std::max(from, at_span);
      const std::size_t b = std::min(at, at_span + span.second);
      if (a < b)
        job.units_before +=
            count_units(span.first + (a - at_span), b - a, settings_.columns);
      at_span += span.second;
    }
  }
}

namespace {

// The node after a run of text and character data that starts at n.
const xml_node *past_text(const xml_node *n) {
  while (n && n->type() != rapidxml::node_element)
    n = n->next_sibling();
  return n;
}

// A cell's text: its runs of text and its character data, from `first` up
// to `stop`, joined where the first stands (each comes later in the copy
// than the ones before, so none is overwritten before it is moved). The
// elements among them add nothing, and set `nested`.
std::string_view joined_text(const xml_node *first, const xml_node *stop,
                             bool &nested) {
  char *joined = nullptr;
  std::size_t size = 0;
  for (const xml_node *c = first; c != stop; c = c->next_sibling()) {
    if (c->type() == rapidxml::node_element) {
      nested = true;
      continue;
    }
    const std::size_t k = c->value_size();
    if (k == 0)
      continue;
    if (!joined) {
      joined = c->value();
      size = k;
      continue;
    }
    std::memmove(joined + size, c->value(), k);
    size += k;
  }
  return joined ? std::string_view(joined, size) : std::string_view("");
}

// An element field's text. Nearly every one is a single run of text.
__attribute__((always_inline)) inline std::string_view
field_text(const xml_node *field, bool &nested) {
  const xml_node *child = field->first_node();
  if (!child)
    return std::string_view("");
  if (child == field->last_node() && child->type() == rapidxml::node_data)
    return {child->value(), child->value_size()};
  return joined_text(child, nullptr, nested);
}

// A record's fields, kept in the bits of their nodes' addresses that the
// parser's alignment leaves free: an element, an attribute, or the first
// node of a run of text.
constexpr uintptr_t field_element = 0, field_attribute = 1, field_text_run = 2,
                    field_kinds = 3;

template <class T> uintptr_t tagged(const T *node, uintptr_t what) {
  return reinterpret_cast<uintptr_t>(node) | what;
}

template <class T> const T *untagged(uintptr_t field) {
  return reinterpret_cast<const T *>(field & ~field_kinds);
}

// Inlined in the loop over every field, where a call costs a small text's
// read a measurable share.
__attribute__((always_inline)) inline std::string_view
field_value(uintptr_t field, bool &nested) {
  const uintptr_t what = field & field_kinds;
  if (what == field_element)
    return field_text(untagged<xml_node>(field), nested);
  if (what == field_attribute) {
    const auto *a = untagged<rapidxml::xml_attribute<char>>(field);
    return {a->value(), a->value_size()};
  }
  const auto *first = untagged<xml_node>(field);
  return joined_text(first, past_text(first->next_sibling()), nested);
}

// Marks an attribute's name apart from the elements': the byte before it,
// white space or a quote the parse is done with, becomes a character no
// element name holds, and the name is read from there.
std::string_view marked_name(const rapidxml::xml_attribute<char> *a) {
  a->name()[-1] = attribute_mark;
  return {a->name() - 1, a->name_size() + 1};
}

// "'value'", cut short for a message.
std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  std::size_t cut = std::min(s.size(), most);
  while (cut < s.size() && cut > 0 &&
         (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return "'" + std::string(s.substr(0, cut)) + (cut < s.size() ? "...'" : "'");
}

} // namespace

// A field of a parsed or guessed column, whose cell holds its place among
// `fields` until the values are read; a later field of the same row writes
// over it, so the earlier one is no longer live.
inline void batch_parser::hold_field(std::vector<parsed_field> &fields,
                                     int32_t &cell, std::string_view value,
                                     int32_t table, int32_t distinct,
                                     int32_t row, int32_t record) {
  if (cell >= 0)
    fields[static_cast<std::size_t>(cell)].live = false;
  cell = static_cast<int32_t>(fields.size());
  fields.emplace_back(value.data(), static_cast<uint32_t>(value.size()),
                      table, distinct, row, record);
}

void batch_parser::record(const xml_node *root, batch_job &job) {
  auto out = std::make_unique<batch_records>();
  unread_counts &unread = job.unread;
  tables_.clear();
  record_table_.clear();
  fields_.clear();
  next_row_.clear();
  wanted_.clear();
  rows_left_.clear();
  kept_of_.clear();
  const row_budget *budget = job.budget.get();
  std::vector<uint32_t> record_end; // past each record's last field
  // Room for about as many fields as a stretch of this size holds, so that
  // the lists do not grow by steps; a denser one grows them further.
  const std::size_t likely_fields =
      static_cast<std::size_t>(job.end - job.start) / 24;
  fields_.reserve(likely_fields);
  text_cells_.reserve(likely_fields);
  if (kinds_) {
    parsed_fields_.reserve(likely_fields);
    guessed_fields_.reserve(likely_fields);
  }
  record_table_.reserve(likely_fields / 8);
  record_end.reserve(likely_fields / 8);
  const bool attributes = settings_.attributes;
  const bool locate = unexpanded_ && settings_.keep_cells;
  record_at_.clear();
  pieces_.clear();

  table_finder find_table;
  const xml_node *first = root ? root->first_node() : nullptr;
  if (job.opens_in_text)
    first = past_text(first);
  for (const xml_node *record = first; record;) {
    // Text at the root is a record of the table with the empty name, one
    // for each run of it that no element parts.
    const bool element = record->type() == rapidxml::node_element;
    const xml_node *next = element ? record->next_sibling()
                                   : past_text(record->next_sibling());
    const std::string_view name = element ? name_of(record) : std::string_view("");
    int32_t t = find_table(tables_, name);
    const bool fresh = t < 0;
    if (fresh) {
      t = append(tables_, name);
      find_table.previous = t;
      if (columns_.size() <= static_cast<std::size_t>(t)) {
        columns_.emplace_back();
        distinct_at_.emplace_back();
      }
      columns_[t].clear();
      distinct_at_[t].clear();
      distinct_at_[t].reserve(name_list::unindexed);
      distinct_count_.resize(static_cast<std::size_t>(t) + 1);
      distinct_count_[t] = 0;
      next_row_.push_back(0);
      wanted_.push_back(!settings_.chosen ||
                        settings_.chosen->count(std::string(name)));
      int64_t left = -1;
      if (budget) {
        const auto found = budget->left.find(std::string(name));
        left = found != budget->left.end() ? found->second : budget->others;
      }
      rows_left_.push_back(left);
      kept_of_.push_back(settings_.kept_columns
                             ? settings_.kept_columns->of(std::string(name))
                             : nullptr);
    }
    // A table that has its rows already reads its later records past.
    if (rows_left_[t] == 0) {
      record = next;
      continue;
    }
    if (rows_left_[t] > 0)
      --rows_left_[t];
    const std::unordered_set<std::string> *kept = kept_of_[t];
    name_list &columns = columns_[t];
    std::vector<int32_t> &distinct_at = distinct_at_[t];
    int32_t hint = 0;
    // The first record of a table in the batch gives it all its fields,
    // repeats included; later ones only the names it lacks. A name's cells
    // go to the table's first column of that name, one of its distinct
    // columns, whose place among them the field keeps. The attributes come
    // first.
    const rapidxml::xml_attribute<char> *a =
        element ? record->first_attribute() : nullptr;
    if (a && !attributes) {
      if (wanted_[t]) {
        uint64_t held = 0;
        for (const auto *b = a; b; b = b->next_attribute())
          ++held;
        unread.add(unread_attributes, t, -1, next_row_[t],
                   [a] { return quoted({a->name(), a->name_size()}); }, held);
      }
      a = nullptr;
    }
    for (const xml_node *field = element ? record->first_node() : nullptr;;) {
      std::string_view field_name;
      uintptr_t ref;
      if (a) {
        field_name = marked_name(a);
        ref = tagged(a, field_attribute);
        a = a->next_attribute();
      } else if (!field) {
        break;
      } else if (field->type() == rapidxml::node_element) {
        field_name = name_of(field);
        ref = tagged(field, field_element);
        field = field->next_sibling();
      } else {
        field_name = std::string_view("");
        ref = tagged(field, field_text_run);
        field = past_text(field->next_sibling());
      }
      // Records of a table mostly name their fields in one order: the
      // column after the previous field's is tried here, before the search.
      int32_t j = -1;
      if (!fresh)
        j = static_cast<std::size_t>(hint) < columns.names.size() &&
                    columns.names[hint] == field_name
                ? hint
                : find_position(columns, field_name, hint);
      if (j < 0) {
        j = append(columns, field_name);
        const int32_t first = columns.first_of[j];
        // A column left out keeps its name here, to be known again, and no
        // distinct column.
        distinct_at.push_back(
            first != j ? distinct_at[first]
            : kept && !kept->count(std::string(result_name(field_name)))
                ? -1
                : distinct_count_[t]++);
      }
      if (distinct_at[j] >= 0)
        fields_.emplace_back(ref, distinct_at[j]);
      hint = j + 1;
    }
    if (next_row_[t] == INT_MAX)
      throw std::length_error("table " + quoted(name) +
                              " has more than 2147483647 rows");
    ++next_row_[t];
    record_table_.push_back(t);
    record_end.push_back(static_cast<uint32_t>(fields_.size()));
    if (locate)
      record_at_.push_back(element ? record->name() - 1 : record->value());
    record = next;
  }

  // Each table's distinct columns, and the cells it keeps.
  const std::size_t n_tables = tables_.names.size();
  out->tables.resize(n_tables);
  std::size_t name_bytes = 0;
  for (std::size_t t = 0; t < n_tables; ++t) {
    batch_table &part = out->tables[t];
    const name_list &columns = columns_[t];
    part.name = tables_.names[t];
    part.rows = next_row_[t];
    const std::vector<int32_t> &distinct_at = distinct_at_[t];
    if (kept_of_[t]) {
      for (std::size_t j = 0; j < columns.names.size(); ++j)
        if (distinct_at[j] >= 0)
          part.columns.push_back(columns.names[j]);
    } else {
      part.columns = columns.names;
    }
    part.distinct.reserve(static_cast<std::size_t>(distinct_count_[t]));
    part.distinct_is_id.reserve(static_cast<std::size_t>(distinct_count_[t]));
    for (std::size_t j = 0; j < columns.names.size(); ++j) {
      if (distinct_at[j] < 0)
        continue;
      if (columns.first_of[j] == static_cast<int32_t>(j)) {
        part.distinct.push_back(columns.names[j]);
        part.distinct_is_id.push_back(
            settings_.types
                ? settings_.types->reads_as_id(part.name, columns.names[j])
                : column_is_id(columns.names[j]));
        // Kept apart from the columns when some are left out.
        if (kept_of_[t])
          name_bytes += columns.names[j].size();
      }
      name_bytes += columns.names[j].size();
    }
    name_bytes += part.name.size();
    const bool keep = settings_.keep_cells && wanted_[t];
    if (!keep && settings_.settle && kinds_ && settings_.types &&
        !part.distinct.empty())
      start_settling(part, t);
    if (keep && !part.distinct.empty()) {
      const std::size_t rows = static_cast<std::size_t>(part.rows);
      part.cells.resize(rows * part.distinct.size());
      part.dictionary = &dictionary_;
      for (std::size_t d = 0; d < part.distinct.size(); ++d)
        std::fill_n(part.cells.begin() + static_cast<std::ptrdiff_t>(d * rows),
                    rows, part.distinct_is_id[d] ? absent_id : absent_text);
      if (kinds_ && settings_.types)
        plan_columns(part, t);
    }
    next_row_[t] = 0;
  }

  text_cells_.clear();
  text_kinds_.clear();
  parsed_fields_.clear();
  guessed_fields_.clear();
  std::size_t k = 0;
  for (std::size_t r = 0; r < record_table_.size(); ++r) {
    const int32_t t = record_table_[r];
    batch_table &part = out->tables[t];
    const int32_t row = next_row_[t]++;
    const std::size_t end = record_end[r];
    if (part.cells.empty()) {
      if (!part.kinds.empty()) {
        for (; k < end; ++k) {
          bool nested = false;
          const std::string_view value = field_value(fields_[k].ref, nested);
          settle_value(*out, static_cast<std::size_t>(t), fields_[k].distinct,
                       value.data(), value.size());
        }
      }
      k = end;
      continue;
    }
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    for (; k < end; ++k) {
      const uintptr_t field = fields_[k].ref;
      const int32_t d = fields_[k].distinct;
      int32_t &cell = part.cells[static_cast<std::size_t>(d) * rows + row];
      if (locate)
        note_pieces(field, static_cast<int32_t>(r), t, d, row);
      bool nested = false;
      const std::string_view value = field_value(field, nested);
      if (nested)
        unread.add(unread_nested, t, d, row, [] { return std::string(); });
      // A cell written before in its row holds something other than what
      // a cell left out holds: the later field overwrites it.
      const bool id = part.distinct_is_id[d];
      if (cell != (id ? absent_id : absent_text))
        unread.add(unread_overwritten, t, d, row, [] { return std::string(); });
      if (id) {
        bool whole = true;
        cell = parse_id(value.data(), value.size(), whole);
        if (!whole)
          unread.add(unread_id, t, d, row, [value] { return shown(value); });
        continue;
      }
      if (value.size() > max_r_string) {
        if (out->oversized.bytes == 0)
          out->oversized = {value.size(), t, d, row};
        continue;
      }
      if (part.is_parsed(static_cast<std::size_t>(d))) {
        hold_field(parsed_fields_, cell, value, t, d, row,
                   static_cast<int32_t>(r));
        continue;
      }
      if (part.is_guessed(static_cast<std::size_t>(d))) {
        hold_field(guessed_fields_, cell, value, t, d, row,
                   static_cast<int32_t>(r));
        continue;
      }
      cell = numbered_later;
      text_cells_.emplace_back(value.data(), value.size(), &cell);
      if (kinds_)
        text_kinds_.push_back(kinds_wanted_[t][d]);
    }
  }
  if (locate)
    place_unexpanded(job);

  if (settings_.settle)
    end_settling(*out);
  // The text cells' numbers; a small text's are its values' places in the
  // text.
  if (kinds_) {
    guess_fields(*out);
    number_text_cells<true>();
    combine_kinds(*out);
    end_guessing(*out);
    parse_fields(*out);
    if (settings_.record_order)
      out->record_tables = record_table_;
  } else if (keep_text_) {
    dictionary_.expect_views(text_cells_.size());
    for (const text_cell &c : text_cells_)
      *c.cell = static_cast<int32_t>(dictionary_.keep_view({c.bytes, c.size}));
  } else {
    number_text_cells<false>();
  }

  // The names outlive the tree they point into.
  out->names.reset(new char[name_bytes > 0 ? name_bytes : 1]);
  char *to = out->names.get();
  for (std::size_t t = 0; t < n_tables; ++t) {
    batch_table &part = out->tables[t];
    const name_list &columns = columns_[t];
    part.name = copied(part.name, to);
    if (kept_of_[t]) {
      for (std::string_view &column : part.columns)
        column = copied(column, to);
      for (std::string_view &column : part.distinct)
        column = copied(column, to);
      continue;
    }
    std::size_t d = 0;
    for (std::size_t j = 0; j < part.columns.size(); ++j) {
      part.columns[j] = copied(part.columns[j], to);
      if (columns.first_of[j] == static_cast<int32_t>(j))
        part.distinct[d++] = part.columns[j];
    }
  }
  job.records = std::move(out);
}

// Where each piece of a field's text starts, before the pieces are joined.
void batch_parser::note_pieces(uintptr_t field, int32_t record, int32_t t,
                               int32_t d, int32_t row) {
  const uintptr_t what = field & field_kinds;
  if (what == field_attribute) {
    pieces_.push_back({untagged<rapidxml::xml_attribute<char>>(field)->value(),
                       record, t, d, row});
    return;
  }
  const xml_node *first = untagged<xml_node>(field);
  const xml_node *c = what == field_element ? first->first_node() : first;
  const xml_node *stop =
      what == field_element ? nullptr : past_text(first->next_sibling());
  for (; c != stop; c = c->next_sibling())
    if (c->type() == rapidxml::node_data)
      pieces_.push_back({c->value(), record, t, d, row});
}

// The cells that hold an entity the reader left as written: the piece of
// a cell's text (or the attribute) that the entity stands in, in the
// record that holds it. Entities outside the cells of tables kept, deeper
// inside a cell or in another attribute, leave no text in a cell.
void batch_parser::place_unexpanded(batch_job &job) {
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    const reference_note &note = notes_[i];
    if (note.what != reference_note::unexpanded || note.top != 0)
      continue;
    const bool in_cell =
        note.where == reference_note::text
            ? note.depth == 2 || note.depth == 3
            : note.where == reference_note::attribute && note.depth == 2 &&
                  settings_.attributes;
    if (!in_cell)
      continue;
    const auto record =
        std::upper_bound(record_at_.begin(), record_at_.end(), note.at);
    const auto in = std::upper_bound(
        pieces_.begin(), pieces_.end(), note.at,
        [](const char *at, const piece &p) { return at < p.at; });
    if (record == record_at_.begin() || in == pieces_.begin())
      continue;
    const piece &p = *(in - 1);
    if (p.record != static_cast<int32_t>(record - record_at_.begin()) - 1)
      continue;
    job.unread.add(unread_unexpanded, p.table, p.column, p.row, [&] {
      return "'" +
             entity_texts_.substr(entity_text_at_[i],
                                  entity_text_at_[i + 1] - entity_text_at_[i]) +
             "'";
    });
  }
}

} // namespace quarnex
