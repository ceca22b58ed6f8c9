#include "batch_parse.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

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
  if (calling_thread_)
    Rcpp::checkUserInterrupt();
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
    if (typed && n == known)
      kinds_->add(c.bytes, c.size);
    *c.cell = static_cast<int32_t>(n);
  }
}

// Each text column's kinds, which the calling thread combines over the
// batches into the column's type.
void batch_parser::combine_kinds(batch_records &out) const {
  const uint16_t *flags = kinds_->flags.data();
  for (batch_table &part : out.tables) {
    if (part.cells.empty())
      continue;
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    part.kinds.assign(part.distinct.size(), 0);
    for (std::size_t d = 0; d < part.distinct.size(); ++d) {
      if (part.distinct_is_id[d])
        continue;
      uint16_t all = kind::reads, any = 0;
      combine_cells(part.cells.data() + d * rows, rows, flags, all, any);
      part.kinds[d] = static_cast<uint16_t>((all & kind::reads) |
                                            (any & kind::asks));
    }
  }
}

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

// Eight bytes at a time: a byte of x ^ "\n\n..." is zero exactly where a
// newline stands, and the sum below sets the top bit of every byte that is
// not zero, without carries between bytes.
void count_newlines(const char *s, std::size_t n, uint64_t &count,
                    int64_t &last) {
  constexpr uint64_t newlines = 0x0a0a0a0a0a0a0a0aULL;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  uint64_t found = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    const uint64_t x = word ^ newlines;
    const uint64_t nonzero = ((x & low7) + low7) | x;
    // One top bit per newline; the multiplication sums the bytes.
    found += (((~nonzero & ~low7) >> 7) * 0x0101010101010101ULL) >> 56;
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
                           bool calling_thread, const std::atomic<bool> *stop,
                           bool keep_text)
    : keeper_(calling_thread, stop), doc_(std::make_unique<xml_document>()),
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
  const std::string_view prefix = job.opens_in_content ? "<r>" : " ";
  const std::string_view suffix = job.closes_in_content ? "</r>" : "";
  const std::size_t size = prefix.size() + n + suffix.size() + 1;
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
  copied(prefix, to);
  for (const auto &span : job.spans)
    copied({span.first, span.second}, to);
  copied(suffix, to);
  *to = '\0';
  // The lines place the errors of the batches after this one.
  if (!job.last) {
    count_newlines(text + prefix.size(), n, job.newlines, job.last_newline);
    if (settings_.columns != column_units::bytes) {
      const std::size_t tail = static_cast<std::size_t>(job.last_newline + 1);
      job.tail_units =
          count_units(text + prefix.size() + tail, n - tail, settings_.columns);
    }
  }
  if (job.count_only.load(std::memory_order_relaxed))
    return;

  // Only a character reference can put a zero byte into a value; R's
  // strings never hold one.
  bool has_reference = false;
  for (const char *p = text + prefix.size(), *end = p + n; p < end; ++p) {
    p = static_cast<const char *>(
        std::memchr(p, '&', static_cast<std::size_t>(end - p)));
    if (!p)
      break;
    if (p + 1 < end && p[1] == '#') {
      has_reference = true;
      break;
    }
  }

  keeper_scope scope(keeper_);
  doc_->clear();
  try {
    doc_->parse<parse_flags>(text);
  } catch (const rapidxml::parse_error &error) {
    doc_->clear();
    job.failed = true;
    job.message = error.what();
    // Where the parser stopped, in the stretch's own bytes: the lines
    // before it are counted in those, which the parse has rewritten.
    std::size_t at =
        static_cast<std::size_t>(error.where<char>() - text);
    at = at < prefix.size() ? 0 : std::min(at - prefix.size(), n);
    job.error_at = at;
    std::size_t seen = 0;
    for (const auto &span : job.spans) {
      if (seen >= at)
        break;
      const std::size_t take = std::min(span.second, at - seen);
      uint64_t count = 0;
      int64_t last = -1;
      count_newlines(span.first, take, count, last);
      job.newlines_before += count;
      if (last >= 0)
        job.last_newline_before = static_cast<int64_t>(seen) + last;
      seen += take;
    }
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
    return;
  }
  if (job.must_fail)
    throw std::logic_error(
        "internal error: the parser read a text whose structure is broken");
  if (job.has_records)
    record(doc_->first_node(), has_reference, job);
  doc_->clear();
}

void batch_parser::record(const xml_node *root, bool has_reference,
                          batch_job &job) {
  auto out = std::make_unique<batch_records>();
  tables_.clear();
  record_table_.clear();
  fields_.clear();
  field_column_.clear();
  next_row_.clear();
  std::vector<uint32_t> record_end; // past each record's last field
  // Room for about as many fields as a stretch of this size holds, so that
  // the lists do not grow by steps; a denser one grows them further.
  const std::size_t likely_fields =
      static_cast<std::size_t>(job.end - job.start) / 32;
  fields_.reserve(likely_fields);
  field_column_.reserve(likely_fields);
  text_cells_.reserve(likely_fields);
  record_table_.reserve(likely_fields / 8);
  record_end.reserve(likely_fields / 8);

  table_finder find_table;
  const xml_node *first = root ? root->first_node() : nullptr;
  if (first && job.opens_in_text)
    first = first->next_sibling();
  for (const xml_node *record = first; record;
       record = record->next_sibling()) {
    const std::string_view name = name_of(record);
    int32_t t = find_table(tables_, name);
    if (t < 0) {
      t = append(tables_, name);
      find_table.previous = t;
      if (columns_.size() <= static_cast<std::size_t>(t))
        columns_.emplace_back();
      name_list &columns = columns_[t];
      columns.clear();
      next_row_.push_back(0);
      for (const xml_node *field = record->first_node(); field;
           field = field->next_sibling()) {
        fields_.push_back(field);
        field_column_.push_back(append(columns, name_of(field)));
      }
    } else {
      name_list &columns = columns_[t];
      int32_t hint = 0;
      for (const xml_node *field = record->first_node(); field;
           field = field->next_sibling()) {
        int32_t j = find_position(columns, name_of(field), hint);
        if (j < 0)
          j = append(columns, name_of(field));
        fields_.push_back(field);
        field_column_.push_back(j);
        hint = j + 1;
      }
    }
    if (next_row_[t] == INT_MAX)
      throw std::length_error("table " + quoted(name) +
                              " has more than 2147483647 rows");
    ++next_row_[t];
    record_table_.push_back(t);
    record_end.push_back(static_cast<uint32_t>(fields_.size()));
  }

  // Each table's distinct columns, and the cells it keeps.
  const std::size_t n_tables = tables_.names.size();
  std::vector<std::vector<int32_t>> distinct_of(n_tables);
  out->tables.resize(n_tables);
  std::size_t name_bytes = 0;
  for (std::size_t t = 0; t < n_tables; ++t) {
    batch_table &part = out->tables[t];
    const name_list &columns = columns_[t];
    part.name = tables_.names[t];
    part.rows = next_row_[t];
    part.columns = columns.names;
    distinct_of[t].resize(columns.names.size());
    for (std::size_t j = 0; j < columns.names.size(); ++j) {
      if (columns.first_of[j] == static_cast<int32_t>(j)) {
        distinct_of[t][j] = static_cast<int32_t>(part.distinct.size());
        part.distinct.push_back(columns.names[j]);
        part.distinct_is_id.push_back(
            settings_.types
                ? settings_.types->reads_as_id(part.name, columns.names[j])
                : column_is_id(columns.names[j]));
      } else {
        distinct_of[t][j] = distinct_of[t][columns.first_of[j]];
      }
      name_bytes += columns.names[j].size();
    }
    name_bytes += part.name.size();
    const bool keep =
        settings_.keep_cells &&
        (!settings_.chosen || settings_.chosen->count(std::string(part.name)));
    if (keep && !part.distinct.empty()) {
      const std::size_t rows = static_cast<std::size_t>(part.rows);
      part.cells.resize(rows * part.distinct.size());
      part.dictionary = &dictionary_;
      for (std::size_t d = 0; d < part.distinct.size(); ++d)
        std::fill_n(part.cells.begin() + static_cast<std::ptrdiff_t>(d * rows),
                    rows, part.distinct_is_id[d] ? absent_id : absent_text);
    }
    next_row_[t] = 0;
  }

  text_cells_.clear();
  std::size_t k = 0;
  for (std::size_t r = 0; r < record_table_.size(); ++r) {
    const int32_t t = record_table_[r];
    batch_table &part = out->tables[t];
    const int32_t row = next_row_[t]++;
    const std::size_t end = record_end[r];
    if (part.cells.empty()) {
      k = end;
      continue;
    }
    const std::size_t rows = static_cast<std::size_t>(part.rows);
    for (; k < end; ++k) {
      const xml_node *field = fields_[k];
      const int32_t d = distinct_of[t][field_column_[k]];
      int32_t &cell = part.cells[static_cast<std::size_t>(d) * rows + row];
      if (part.distinct_is_id[d]) {
        cell = parse_id(field->value());
        continue;
      }
      std::size_t size = field->value_size();
      // "&#0;" puts a zero byte inside a value; R's strings end there.
      if (has_reference)
        size = strnlen(field->value(), size);
      if (size > max_r_string) {
        if (out->oversized.bytes == 0)
          out->oversized = {size, t, d, row};
        continue;
      }
      text_cells_.push_back({field->value(), size, 0, &cell});
    }
  }

  // The text cells' numbers; a small text's are its values' places in the
  // text.
  if (kinds_) {
    number_text_cells<true>();
    combine_kinds(*out);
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
    std::size_t d = 0;
    for (std::size_t j = 0; j < part.columns.size(); ++j) {
      part.columns[j] = copied(part.columns[j], to);
      if (columns.first_of[j] == static_cast<int32_t>(j))
        part.distinct[d++] = part.columns[j];
    }
  }
  job.records = std::move(out);
}
