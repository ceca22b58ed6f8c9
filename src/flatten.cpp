#include "flatten.h"

#include "r_tables.h"
#include "r_unwind.h"

#include <algorithm>

#include <cstring>
#include <stdexcept>

namespace quarnex {

namespace {

// A batch that nests deeper than this is parsed on the calling thread, whose
// stack R has sized for deep recursion; worker threads get the system's
// default, which is much smaller on some platforms.
constexpr int deepest_on_workers = 256;

// Set on the thread that drives a read in parts apart from R: what it runs
// asks R for nothing, and polls only for the read being abandoned.
thread_local bool on_driver = false;

// The calling thread's parser asks R on every pool block it takes, so that
// one long batch still answers the user's interrupt.
void check_user_interrupt() { Rcpp::checkUserInterrupt(); }

// Batches in flight per thread: enough to keep every thread busy while
// the calling thread scans, few enough that they hold little of the text.
constexpr std::size_t jobs_per_thread = 4;

// Regions of the shared scan launched beyond the one being read past, so
// that their pieces are scanned between the workers' batches before the
// calling thread comes to them.
constexpr std::size_t regions_ahead = 2;

// The parser's words for a text that ends inside a comment, a processing
// instruction or a DOCTYPE, which it reports where the text ends.
const char *end_of_data_message() {
  char text[] = "<!--";
  auto doc = std::make_unique<xml_document>();
  try {
    doc->parse<parse_flags>(text);
  } catch (const rapidxml::parse_error &error) {
    return error.what();
  }
  throw std::logic_error("internal error: the parser read an unended comment");
}

bool is_bom(const chunk &c) {
  return c.size >= 3 && static_cast<unsigned char>(c.data[0]) == 0xEF &&
         static_cast<unsigned char>(c.data[1]) == 0xBB &&
         static_cast<unsigned char>(c.data[2]) == 0xBF;
}

} // namespace

int threads_for_text(const flatten_settings &settings, uint64_t bytes) {
  if (settings.threads <= 1)
    return 1;
  const uint64_t batches =
      bytes / std::max<uint64_t>(1, settings.batch_bytes);
  if (batches < settings.threaded_batches)
    return 1;
  const uint64_t share = std::max<uint64_t>(
      1, std::min(settings.batches_per_thread, settings.threaded_batches));
  return static_cast<int>(std::max<uint64_t>(
      1, std::min<uint64_t>(static_cast<uint64_t>(settings.threads),
                            batches / share)));
}

bool small_text(const flatten_settings &settings) {
  const uint64_t batches =
      settings.text_bytes / std::max<uint64_t>(1, settings.batch_bytes);
  return batches < settings.threaded_batches ||
         (settings.threads == 1 &&
          batches < settings.one_thread_small_batches);
}

flattener::flattener(text_source &source, const flatten_settings &settings)
    : settings_(settings), feed_(std::make_unique<text_feed>(source)),
      scan_(settings.batch_bytes), polled_(std::chrono::steady_clock::now()) {
  const int threads = std::max(1, settings.threads);
  most_jobs_ = jobs_per_thread * static_cast<std::size_t>(threads);
  // A typed read classifies each distinct value as its dictionary takes
  // it, which a small text's unhashed values would leave undone; a read in
  // parts starts its dictionaries afresh for each part.
  small_ = !settings.typed && settings.part_bytes == 0 && small_text(settings);
  // A small text's values are not hashed.
  seed_ = small_ ? 0 : fresh_seed();
  // A typed read knows which values become strings only once it is read;
  // a read in parts makes each part's strings as it hands the part over.
  strings_early_ = !settings.typed && settings.part_bytes == 0 && !small_ &&
                   settings.records.keep_cells && settings.threads != 1;
  if (settings.records.settle && settings.typed) {
    const typed_read *typed = settings.typed;
    settler_ = std::make_unique<guess_settler>(
        [typed](const std::vector<std::string> &values) {
          return r_type_of(*typed, values);
        });
  }
  if (const row_limits *limits = settings.limits) {
    for (const auto &named : limits->named)
      counted_[named.first].bound = named.second;
    for (const std::string &name : limits->asked) {
      table_count &c = counted_[name];
      if (!limits->named.count(name))
        c.bound = limits->others;
      c.asked = true;
      lacking_ += c.bound != 0;
    }
    budget_ = budget_now();
  }
  source.poll_while_waiting([this] { poll(); });
  start_part(true);
}

// The scan's count, on the calling thread, in document order: records of
// one table mostly come in runs, so the last table counted is tried first.
void flattener::count_record(const char *name, std::size_t size) {
  const std::string_view n(name, size);
  if (!last_counted_ || n != last_counted_name_) {
    const auto found = counted_.try_emplace(std::string(n));
    table_count &c = found.first->second;
    if (found.second) {
      c.bound = settings_.limits->others;
      if (settings_.limits->asked_met) {
        c.asked = true;
        lacking_ += c.bound != 0;
      }
    }
    last_counted_ = &c;
    last_counted_name_ = found.first->first;
  }
  counted_any_ = true;
  table_count &c = *last_counted_;
  if (++c.rows == c.bound && c.asked)
    --lacking_;
}

// Every table asked for has its rows. Where those are the tables met, a
// read that has met none has not begun, unless no table may have a row.
bool flattener::limits_reached() const {
  return lacking_ == 0 && (!settings_.limits->asked_met || counted_any_ ||
                           settings_.limits->others == 0);
}

// The rows each bounded table may still keep, after the records counted.
std::shared_ptr<const row_budget> flattener::budget_now() const {
  auto budget = std::make_shared<row_budget>();
  budget->others = settings_.limits->others;
  for (const auto &c : counted_)
    if (c.second.bound >= 0)
      budget->left[c.first] =
          std::max<int64_t>(0, c.second.bound - c.second.rows);
  return budget;
}

// Everything a part's tables are made from is made anew for the next; the
// workers are joined between parts, and take their dictionaries by index
// as they start again.
void flattener::start_part(bool first) {
  if (!first) {
    dictionaries_.clear();
    kinds_.clear();
    catalogue_ = table_catalogue();
    kept_.clear();
    here_.reset();
    closing_ = false;
    stop_.store(false);
    released_.store(0);
  }
  const int threads = std::max(1, settings_.threads);
  for (int i = 0; i < (small_ ? 1 : threads); ++i)
    dictionaries_.push_back(std::make_unique<value_dictionary>());
  if (settings_.typed) {
    for (int i = 0; i < threads; ++i)
      kinds_.push_back(std::make_unique<value_kinds>(settings_.typed->spaces,
                                                     settings_.typed->reach,
                                                     settings_.typed->spec));
    catalogue_.use_types(&settings_.typed->spec);
  }
  if (settings_.seed)
    catalogue_.seed(*settings_.seed);
}

flattener::~flattener() {
  stop_driver();
  stop_workers();
}

void flattener::stop_workers() {
  forget_regions();
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
    pending_.clear();
  }
  stop_.store(true);
  work_ready_.notify_all();
  workers_.join();
}

// Workers never call R. A worker that cannot set itself up leaves its share
// to the others and to the calling thread.
void flattener::worker(int index) {
  if (settings_.typed)
    use_float_mode(settings_.typed->floats);
  std::unique_ptr<batch_parser> parser;
  try {
    parser = std::make_unique<batch_parser>(*dictionaries_[index],
                                            kinds_of(index), seed_,
                                            settings_.records, nullptr, &stop_);
  } catch (...) {
    return;
  }
  for (;;) {
    batch_job *job = nullptr;
    scan_piece *piece = nullptr;
    {
      std::unique_lock<std::mutex> guard(lock_);
      work_ready_.wait(guard, [this] {
        return closing_ || !pending_.empty() || !pieces_pending_.empty();
      });
      // The calling thread waits for the scan's pieces before it cuts the
      // next batches: they go first.
      if (!pieces_pending_.empty()) {
        piece = pieces_pending_.front();
        pieces_pending_.pop_front();
      } else if (pending_.empty()) {
        released_ += parser->footprint();
        return;
      } else {
        job = pending_.front();
        pending_.pop_front();
      }
    }
    if (piece) {
      run_piece(*piece);
      continue;
    }
    try {
      parser->run(*job);
      processed_ += job->end - job->start;
    } catch (const batch_stopped &) {
      // The call is ending; the outcome is not wanted.
    } catch (...) {
      job->fatal = std::current_exception();
    }
    if (strings_early_) {
      job->dictionary = dictionaries_[index].get();
      job->dictionary->take_new(job->new_values);
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      job->done.store(true, std::memory_order_release);
    }
    work_done_.notify_all();
  }
}

// While a driver reads, the calling thread's parser is the driver's, and
// stops as the workers do.
void flattener::run_here(batch_job &job) {
  if (!here_)
    here_ = std::make_unique<batch_parser>(
        *dictionaries_[0], kinds_of(0), seed_, settings_.records,
        driving_ ? nullptr : check_user_interrupt, driving_ ? &stop_ : nullptr,
        small_);
  here_->run(job);
  processed_ += job.end - job.start;
  job.done.store(true, std::memory_order_release);
}

void flattener::poll() {
  if (on_driver) {
    if (abandoning_.load(std::memory_order_relaxed))
      throw batch_stopped{};
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - polled_ < poll_period)
    return;
  polled_ = now;
  Rcpp::checkUserInterrupt();
  if (settings_.progress)
    settings_.progress(processed_.load(), false);
}

void flattener::dispatch(uint64_t end, bool closes_in_content,
                         bool must_fail) {
  if (end > job_start_ || must_fail) {
    auto owned = std::make_unique<batch_job>();
    batch_job &job = *owned;
    job.start = job_start_;
    job.end = end;
    job.budget = budget_;
    open_batch(job, opening_, scan_, closes_in_content, must_fail,
               closes_last_);
    job.count_only.store(parse_failed_);
    feed_->spans(job.start, job.end, job.spans);
    jobs_.push_back(std::move(owned));
    // The last batch has no other to share the work with.
    if (!closes_last_)
      start_workers(end);
    if (driving_ && job.depth > deepest_on_workers) {
      run_on_host(job);
    } else if (workers_.started() == 0 || job.depth > deepest_on_workers) {
      run_here(job);
    } else {
      {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.push_back(&job);
      }
      work_ready_.notify_one();
    }
  }
  job_start_ = end;
  if (settings_.limits)
    budget_ = budget_now();
  opening_ = batch_opening::of(scan_);
  merge_ready();
  // While a part's tables wait to be handed over, the next part's batches
  // are all sent off, bounded by the part's size: the workers parse them
  // while the calling thread hands the tables over.
  while (jobs_.size() >= most_jobs_ && !held_) {
    wait_or_help();
    merge_ready();
  }
}

// No batch holds a stretch between records: the one before it ends where it
// begins, the next begins where it ends, and the merge counts its lines.
void flattener::begin_stretch(uint64_t at) {
  stretch_start_ = counted_to_ = at;
  stretch_lines_ = line_count();
  stretch_cr_ = false;
}

// Counts the stretch's lines up to `to`.
void flattener::count_stretch(uint64_t to) {
  span_list parts;
  feed_->spans(counted_to_, to, parts);
  for (const auto &part : parts)
    count_lines(part.first, part.second);
}

// Line ends as XML reads them: an LF, a CR LF, a lone CR.
void flattener::count_lines(const char *s, std::size_t n) {
  if (n == 0)
    return;
  line_count &lines = stretch_lines_;
  if (stretch_cr_) {
    stretch_cr_ = false;
    if (*s != '\n') {
      ++lines.newlines;
      lines.last_newline = static_cast<int64_t>(counted_to_) - 1;
      lines.tail_units = 0;
    }
  }
  uint64_t count = 0;
  int64_t last = -1;
  count_newlines(s, n, count, last);
  const char *const end = s + n;
  for (const char *cr = static_cast<const char *>(std::memchr(s, '\r', n)); cr;
       cr = static_cast<const char *>(std::memchr(
           cr + 1, '\r', static_cast<std::size_t>(end - cr - 1)))) {
    if (cr + 1 == end) {
      stretch_cr_ = true;
      break;
    }
    if (cr[1] != '\n') {
      ++count;
      last = std::max<int64_t>(last, cr - s);
    }
  }
  const column_units units = settings_.records.columns;
  if (count > 0) {
    lines.newlines += count;
    lines.last_newline = static_cast<int64_t>(counted_to_) + last;
    const std::size_t after = static_cast<std::size_t>(last + 1);
    lines.tail_units = quarnex::count_units(s + after, n - after, units);
  } else {
    lines.tail_units += quarnex::count_units(s, n, units);
  }
  counted_to_ += n;
  processed_ += n;
}

// The windows the stretch has passed go, unless a batch sent off before it
// still reads them; such a batch is waited for rather than let the stretch
// pile up behind it.
void flattener::hold_less() {
  job_start_ = counted_to_;
  merge_ready();
  while (!jobs_.empty() && feed_->held_before_current() > 1) {
    wait_or_help();
    merge_ready();
  }
  feed_->release_before(jobs_.empty() ? job_start_ : jobs_.front()->start);
}

// The stretch goes to the merge as a batch that is done already and holds
// nothing but its lines; one the text ended in, with the parser's error
// after it.
void flattener::end_stretch(bool unended) {
  line_count &lines = stretch_lines_;
  if (stretch_cr_) {
    stretch_cr_ = false;
    ++lines.newlines;
    lines.last_newline = static_cast<int64_t>(counted_to_) - 1;
    lines.tail_units = 0;
  }
  if (counted_to_ > stretch_start_) {
    auto counted = std::make_unique<batch_job>();
    counted->start = stretch_start_;
    counted->end = counted_to_;
    counted->newlines = lines.newlines;
    counted->last_newline =
        lines.last_newline < 0
            ? -1
            : lines.last_newline - static_cast<int64_t>(stretch_start_);
    counted->tail_units = lines.tail_units;
    counted->done.store(true, std::memory_order_release);
    jobs_.push_back(std::move(counted));
  }
  if (unended) {
    auto failed = std::make_unique<batch_job>();
    failed->start = failed->end = counted_to_;
    failed->failed = true;
    failed->message = end_of_data_message();
    failed->done.store(true, std::memory_order_release);
    jobs_.push_back(std::move(failed));
  }
  job_start_ = counted_to_;
  opening_ = batch_opening::of(scan_);
  merge_ready();
}

// As many workers as the text is worth: by its size where that is known,
// else by as much of it as the scan has passed, so that more start as a
// text of unknown size turns out long. Where the system refuses a thread,
// the call goes on with those it has.
void flattener::start_workers(uint64_t seen) {
  if (workers_refused_ || small_)
    return;
  const uint64_t known = settings_.text_bytes == UINT64_MAX
                             ? seen
                             : std::max(settings_.text_bytes, seen);
  const int wanted = threads_for_text(settings_, known);
  const int first = workers_.started() + 1;
  if (wanted <= first)
    return;
  workers_.start(wanted - first, [this, first](int i) { worker(first + i); });
  if (workers_.started() + 1 < wanted)
    workers_refused_ = true;
  threads_used_ = std::max(threads_used_, workers_.started() + 1);
}

// The calling thread takes a batch no worker has started, or waits for one
// to finish, asking R for interrupts meanwhile.
void flattener::wait_or_help() {
  // Only this thread can make the strings; the batches it would help
  // with are left to the workers meanwhile.
  if (!jobs_.front()->done.load(std::memory_order_acquire) &&
      make_some_strings()) {
    poll();
    return;
  }
  batch_job *job = nullptr;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!pending_.empty()) {
      job = pending_.front();
      pending_.pop_front();
    } else {
      // Only this thread sends batches off: while it waits, the batch in
      // front is all that can change.
      wait_polling(
          guard, work_done_,
          [this] { return jobs_.front()->done.load(std::memory_order_acquire); },
          [this] { poll(); });
    }
  }
  if (job)
    run_here(*job);
  poll();
}

// The values of a batch about to be merged, and any that the calling
// thread's own batches added, are taken in for their strings.
void flattener::take_values(batch_job &job) {
  if (!strings_early_ || parse_failed_)
    return;
  if (!strings_) {
    // Until workers start, the calling thread's dictionary is the only one,
    // and the strings wait for the end, as on one thread.
    if (workers_.started() == 0)
      return;
    strings_ = std::make_unique<value_strings>(settings_.encoding);
  }
  std::vector<value_dictionary::stretch> here;
  dictionaries_[0]->take_new(here);
  strings_->take(*dictionaries_[0], here);
  if (job.dictionary) {
    strings_->take(*job.dictionary, job.new_values);
    std::vector<value_dictionary::stretch>().swap(job.new_values);
  }
}

// A share of the strings waiting, small enough that the batches the
// workers finish meanwhile are soon merged and more sent off.
bool flattener::make_some_strings() {
  constexpr std::size_t share = 1024;
  if (!strings_ || !strings_->waiting())
    return false;
  strings_->make(share);
  return true;
}

void flattener::merge_ready() {
  bool merged = false;
  while (!jobs_.empty() && jobs_.front()->done.load(std::memory_order_acquire)) {
    take_values(*jobs_.front());
    merge(*jobs_.front());
    jobs_.pop_front();
    merged = true;
  }
  if (merged)
    feed_->release_before(jobs_.empty() ? job_start_ : jobs_.front()->start);
}

std::string flattener::located(uint64_t offset, uint64_t line,
                               uint64_t column) const {
  return "line " + std::to_string(line) + ", column " +
         std::to_string(column) + " (byte offset " + std::to_string(offset) +
         (settings_.converted ? " in the text converted to UTF-8)" : ")");
}

void flattener::merge(batch_job &job) {
  if (job.fatal)
    std::rethrow_exception(job.fatal);
  if (job.failed && !parse_failed_) {
    const uint64_t offset = job.start + job.error_at;
    uint64_t column;
    if (settings_.records.columns != column_units::bytes) {
      column = job.units_before + 1 +
               (job.newlines_before > 0 ? 0 : units_since_newline_);
    } else {
      const int64_t last =
          job.newlines_before > 0
              ? static_cast<int64_t>(job.start) + job.last_newline_before
              : last_newline_;
      column = offset - static_cast<uint64_t>(last + 1) + 1;
    }
    parse_error_ = std::string(job.message) + " at " +
                   located(offset, lines_ + job.newlines_before + 1, column);
    parse_failed_ = true;
    // Later batches can no longer change the outcome; only their lines
    // still count, for a nesting too deep further on.
    for (const auto &later : jobs_)
      later->count_only.store(true);
    kept_.clear();
  }
  lines_ += job.newlines;
  if (job.last_newline >= 0)
    last_newline_ = static_cast<int64_t>(job.start) + job.last_newline;
  units_since_newline_ =
      job.tail_units + (job.newlines > 0 ? 0 : units_since_newline_);
  if (parse_failed_)
    return;
  if (!job.records) {
    note_unread(job);
    return;
  }
  if (!catalogue_failed_) {
    try {
      catalogue_.merge(*job.records);
    } catch (const std::length_error &error) {
      catalogue_failed_ = true;
      catalogue_error_ = error.what();
    }
  }
  if (catalogue_failed_) {
    job.records.reset();
    return;
  }
  note_unread(job);
  if (settler_)
    settler_->add(*job.records, catalogue_);
  const oversized_value &big = job.records->oversized;
  if (big.bytes > 0 && oversized_error_.empty()) {
    const batch_table &part = job.records->tables[big.table];
    oversized_error_ =
        "the value in table " + quoted(catalogue_.tables().names[part.table]) +
        ", column " +
        quoted(result_name(
            catalogue_.columns(part.table).names[part.column_of[big.column]])) +
        ", " +
        row_named(catalogue_.tables().names[part.table],
                  part.first_row + big.row + 1) +
        " holds " +
        std::to_string(big.bytes) +
        " bytes, more than R's string limit of 2147483647";
  }
  // The catalogue has the names now; the cells and where they go are all
  // the fill needs.
  bool has_cells = false;
  for (batch_table &part : job.records->tables) {
    std::vector<std::string_view>().swap(part.columns);
    std::vector<std::string_view>().swap(part.distinct);
    has_cells = has_cells || !part.cells.empty();
  }
  job.records->names.reset();
  if (has_cells) {
    catalogue_.keep_only_cells(*job.records);
    kept_.push_back(std::move(job.records));
  }
  job.records.reset();
}

// The batch's counts join the read's; the first of a kind in the first
// batch that has one is the first in the document, named once the
// catalogue knows where the batch's tables and rows stand.
void flattener::note_unread(const batch_job &job) {
  for (int k = 0; k < unread_kinds; ++k) {
    const uint64_t n = job.unread.count[k];
    if (n == 0)
      continue;
    if (unread_.count[k] == 0) {
      const unread_place &at = job.unread.first[k];
      unread_.detail[k] = at.detail;
      if (at.table >= 0 && job.records) {
        const batch_table &part = job.records->tables[at.table];
        const std::string_view table = catalogue_.tables().names[part.table];
        std::string place = "table " + quoted(table);
        if (at.column >= 0)
          place += ", column " +
                   quoted(result_name(catalogue_.columns(part.table)
                                          .names[part.column_of[at.column]]));
        // Of several texts, the row within the one being read.
        int64_t row = rows_before(table) + part.first_row + at.row + 1;
        std::string of;
        if (text_ < text_names_.size()) {
          if (!rows_by_text_.empty() &&
              static_cast<std::size_t>(part.table) < rows_by_text_.back().size())
            row -= rows_by_text_.back()[part.table];
          of = " of " + text_names_[text_];
        } else if (!settings_.rows_in.empty()) {
          of = " of " + settings_.rows_in;
        }
        unread_.place[k] = place + ", row " + std::to_string(row) + of;
      } else if (text_ < text_names_.size()) {
        unread_.place[k] = text_names_[text_];
      } else {
        unread_.place[k] = settings_.rows_in;
      }
    }
    unread_.count[k] += n;
  }
}

void flattener::drain() {
  while (feed_->drain_one())
    poll();
}

void flattener::read() {
  if (reads_apart()) {
    driving_ = true;
    driver_.start(1, [this](int) { drive(); });
    if (driver_.started() == 1) {
      read_apart();
      return;
    }
    driving_ = false;
  }
  if (!read_text())
    return;
  if (!hand_over_held())
    return;
  finish_jobs();
  stop_workers();
  throw_if_failed();
  check_rows(true);
  if (settings_.part_bytes > 0 && !settings_.one_part)
    settings_.on_part(tables());
}

void flattener::read_each(const std::function<text_source *()> &next,
                          const std::function<void()> &begin,
                          std::vector<std::string> names) {
  text_names_ = std::move(names);
  // What begin() changes between the texts may change how the strings are
  // made.
  strings_early_ = false;
  for (;;) {
    read_text();
    // The next text is opened, and its first windows read ahead, while
    // this one's last batches are parsed.
    text_source *source = stopped_ ? nullptr : next();
    finish_jobs();
    throw_if_failed();
    rows_by_text_.emplace_back();
    for (std::size_t t = 0; t < catalogue_.size(); ++t)
      rows_by_text_.back().push_back(catalogue_.rows(t));
    if (!source)
      break;
    begin();
    start_text(*source);
    ++text_;
  }
  stop_workers();
}

// The next text is scanned afresh, into the batches, catalogue and
// dictionaries of the ones before; its lines and offsets count from its
// own start. Every batch of the text before is merged by now, so none
// reads the feed that goes.
void flattener::start_text(text_source &source) {
  source.poll_while_waiting([this] { poll(); });
  feed_ = std::make_unique<text_feed>(source);
  scan_ = record_scan(settings_.batch_bytes);
  job_start_ = 0;
  opening_ = batch_opening();
  closes_last_ = false;
  lines_ = 0;
  last_newline_ = -1;
  units_since_newline_ = 0;
}

// False where a read in parts was stopped.
bool flattener::read_text() {
  if (!feed_->start())
    return true;
  // A byte-order mark is skipped where the text starts, and only there.
  while (feed_->current().size < 3 && !feed_->current_is_last())
    feed_->bridge(feed_->current().data);
  const char *p = feed_->current().data;
  if (is_bom(feed_->current()))
    p += 3;
  job_start_ = feed_->offset_of(p);
  part_start_ = job_start_;
  if (whole_batch())
    return read_whole();

  const auto want_cut = [this](const char *at) {
    if (settings_.limits && limits_reached()) {
      stopping_ = true;
      return true;
    }
    return feed_->offset_of(at) - job_start_ >= settings_.batch_bytes;
  };
  const auto on_record = [this](const char *name, std::size_t size) {
    count_record(name, size);
  };
  const auto read_past_marks = [this](const char *at, const char *end,
                                      int &deepest) {
    return read_past(at, end, deepest);
  };
  for (bool reading = true; reading;) {
    poll();
    const char *end = feed_->current().data + feed_->current().size;
    // The scan is shared out once threads run; a read of the first rows
    // counts every record itself.
    const record_scan::step step =
        settings_.limits
            ? scan_.scan(p, end, feed_->current_is_last(), want_cut, on_record)
        : workers_.started() > 0
            ? scan_.scan(p, end, feed_->current_is_last(), want_cut,
                         unnamed_records(), read_past_marks)
            : scan_.scan(p, end, feed_->current_is_last(), want_cut);
    switch (step) {
    case record_scan::step::cut:
      closes_last_ = false;
      dispatch(feed_->offset_of(p), scan_.in_content(), false);
      // Nothing after the record that gave the last table asked for its
      // rows is read: not even its errors.
      if (stopping_) {
        stopped_ = true;
        reading = false;
        break;
      }
      if (settings_.part_bytes > 0 &&
          job_start_ - part_start_ >= settings_.part_bytes) {
        if (settings_.one_part) {
          gave_up_ = true;
          forget_regions();
          return false;
        }
        if (!(driving_ ? pass_part() : end_part())) {
          forget_regions();
          return false;
        }
        part_start_ = job_start_;
      }
      break;
    case record_scan::step::stretch_begins: {
      // A CR LF is one line end, which neither the batch before nor the
      // stretch could count alone.
      uint64_t at = feed_->offset_of(p);
      if (*p == '\n' && at > job_start_) {
        span_list before;
        feed_->spans(at - 1, at, before);
        if (before.front().first[0] == '\r')
          --at;
      }
      closes_last_ = false;
      dispatch(at, scan_.in_content(), false);
      begin_stretch(at);
      break;
    }
    case record_scan::step::stretch_ends:
      count_stretch(feed_->offset_of(p));
      end_stretch(false);
      break;
    case record_scan::step::stretch_unended:
      count_stretch(feed_->offset_of(p));
      end_stretch(true);
      reading = false;
      break;
    case record_scan::step::more:
      if (scan_.in_stretch()) {
        count_stretch(feed_->offset_of(p));
        hold_less();
      } else if (const char *cut = scan_.take_text_cut()) {
        // Text among the root's children runs past the window: a batch
        // past its size ends inside it, so that none holds more than a
        // window of it. The batch after skips the rest of the run, which
        // the batch before has made a record of.
        const uint64_t at = feed_->offset_of(cut);
        if (at > job_start_ && at - job_start_ >= settings_.batch_bytes) {
          closes_last_ = false;
          dispatch(at, true, false);
        }
      }
      // The pieces read the chunk where it stands.
      forget_regions();
      if (p < end) {
        feed_->bridge(p);
        p = feed_->current().data;
      } else if (feed_->advance()) {
        p = feed_->current().data;
      }
      break;
    case record_scan::step::done:
      closes_last_ = true;
      dispatch(feed_->offset_of(p), false, false);
      reading = false;
      break;
    case record_scan::step::stopped:
      closes_last_ = true;
      dispatch(feed_->end_of_current(), false, true);
      drain();
      reading = false;
      break;
    case record_scan::step::too_deep:
      too_deep_ = true;
      too_deep_at_ = feed_->offset_of(p);
      drain();
      reading = false;
      break;
    }
  }
  forget_regions();
  return true;
}

// A text of one chunk smaller than a batch is one batch whatever the scan
// finds, and too small to nest deeper than max_depth (each level takes a
// start tag of three bytes at least): the scan would find nothing the
// parser does not find, or say otherwise than the parser, so the batch is
// parsed without it.
bool flattener::whole_batch() const {
  constexpr uint64_t least_too_deep = 3 * (uint64_t(max_depth) + 1);
  const uint64_t bytes = settings_.text_bytes;
  return settings_.one_chunk && bytes < least_too_deep &&
         bytes < settings_.batch_bytes && !settings_.limits &&
         settings_.part_bytes == 0 && !driving_ && text_names_.empty();
}

bool flattener::read_whole() {
  poll();
  auto owned = std::make_unique<batch_job>();
  batch_job &job = *owned;
  job.start = job_start_;
  job.end = feed_->end_of_current();
  job.budget = budget_;
  job.last = true;
  job.whole_text = true;
  job.count_only.store(parse_failed_);
  feed_->spans(job.start, job.end, job.spans);
  jobs_.push_back(std::move(owned));
  closes_last_ = true;
  run_here(job);
  job_start_ = job.end;
  merge_ready();
  return true;
}

void flattener::run_piece(scan_piece &piece) {
  try {
    record_scan::scan_piece(piece.data, piece.from, piece.to, piece.limit,
                            piece.offset, settings_.batch_bytes, piece.marks);
  } catch (...) {
    // Without marks the calling thread scans the piece itself.
    piece.marks.clear();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    piece.done = true;
  }
  work_done_.notify_all();
}

// A region of the current chunk from `from`: a piece for each thread, each
// scanned on to a piece further at most, where the chunk allows.
void flattener::launch_region(uint64_t from) {
  const chunk &c = feed_->current();
  const std::size_t piece_bytes =
      std::max<std::size_t>(1, settings_.scan_piece_bytes);
  auto region = std::make_unique<scan_region>();
  const std::size_t start = static_cast<std::size_t>(from - c.offset);
  std::size_t at = start;
  for (int i = 0; i < threads_used_ && at < c.size; ++i) {
    auto piece = std::make_unique<scan_piece>();
    piece->data = c.data;
    piece->offset = c.offset;
    piece->from = at;
    piece->to = c.size - at > piece_bytes ? at + piece_bytes : c.size;
    piece->limit =
        c.size - piece->to > piece_bytes ? piece->to + piece_bytes : c.size;
    at = piece->to;
    region->pieces.push_back(std::move(piece));
  }
  region->from = from;
  region->to = c.offset + at;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &piece : region->pieces)
      pieces_pending_.push_back(piece.get());
  }
  work_ready_.notify_all();
  regions_.push_back(std::move(region));
}

// The calling thread scans pieces no worker has taken, of this region or
// the next, while it waits.
void flattener::await_region(scan_region &region) {
  for (auto &piece : region.pieces) {
    for (;;) {
      scan_piece *mine = nullptr;
      {
        std::unique_lock<std::mutex> guard(lock_);
        if (piece->done)
          break;
        if (!pieces_pending_.empty()) {
          mine = pieces_pending_.front();
          pieces_pending_.pop_front();
        } else if (!strings_ || !strings_->waiting()) {
          wait_polling(guard, work_done_, [&piece] { return piece->done; },
                       [this] { poll(); });
        }
      }
      if (mine)
        run_piece(*mine);
      else
        make_some_strings();
      poll();
    }
  }
}

// The region's marks: its pieces', stitched in document order, each piece's
// own let go as it is taken in.
void flattener::stitch(scan_region &region) {
  bool carried = false;
  for (auto &piece : region.pieces) {
    record_scan::stitch_marks(region.marks, piece->marks,
                              piece->offset + piece->to, carried);
    std::vector<record_scan::mark>().swap(piece->marks);
  }
  region.stitched = true;
}

// Every piece is scanned or taken back from the workers before the chunk
// they read can go.
void flattener::forget_regions() {
  if (regions_.empty())
    return;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // A piece no worker has taken is not scanned at all.
    for (scan_piece *piece : pieces_pending_)
      piece->done = true;
    pieces_pending_.clear();
    for (auto &region : regions_)
      for (auto &piece : region->pieces)
        work_done_.wait(guard, [&piece] { return piece->done; });
  }
  regions_.clear();
  regions_data_ = nullptr;
}

// The scan's hook at a token among the root's children (see
// record_scan::scan()): the records that the pieces' marks show between
// here and the next place to cut are read past. The pieces are those of
// the current chunk, a region of them ahead of the one read, so that the
// workers scan one while the calling thread reads past the other.
const char *flattener::read_past(const char *p, const char *end, int &deepest) {
  const chunk &c = feed_->current();
  if (c.data != regions_data_) {
    forget_regions();
    regions_data_ = c.data;
  }
  const uint64_t at = feed_->offset_of(p);
  const uint64_t chunk_end = c.offset + c.size;
  while (!regions_.empty() && regions_.front()->to <= at) {
    scan_region &passed = *regions_.front();
    if (!passed.stitched)
      await_region(passed);
    regions_.pop_front();
  }
  const std::size_t piece_bytes =
      std::max<std::size_t>(1, settings_.scan_piece_bytes);
  if (regions_.empty()) {
    if (chunk_end - at < piece_bytes)
      return p;
    launch_region(at);
  }
  scan_region &region = *regions_.front();
  if (at < region.from)
    return p;
  while (regions_.size() <= regions_ahead &&
         chunk_end - regions_.back()->to >= piece_bytes)
    launch_region(regions_.back()->to);
  if (!region.stitched) {
    await_region(region);
    stitch(region);
  }
  // Where the scan is to cut, it cuts before reading on.
  const uint64_t cut_at =
      settings_.batch_bytes > UINT64_MAX - job_start_
          ? UINT64_MAX
          : job_start_ + settings_.batch_bytes;
  const uint64_t to = record_scan::read_on(
      region.marks, region.next_mark, at, feed_->offset_of(end), cut_at,
      deepest, [](uint64_t) {});
  return p + (to - at);
}

// What a part frees, the next takes again: handing it back would only
// fault it in anew.
bool flattener::give_back(std::size_t working) const {
  return settings_.part_bytes == 0 && working >= settings_.give_back_bytes;
}

// A row as an error names it: counted within its table from the first
// part, and, of several texts, within the text that holds it.
std::string flattener::row_named(std::string_view table, int64_t row) const {
  row += rows_before(table);
  if (text_names_.empty() || rows_by_text_.empty())
    return "row " + std::to_string(row) +
           (settings_.rows_in.empty() ? "" : " of " + settings_.rows_in);
  int64_t t = -1;
  for (std::size_t i = 0; i < catalogue_.size() && t < 0; ++i)
    if (catalogue_.tables().names[i] == table)
      t = static_cast<int64_t>(i);
  int64_t before = 0;
  for (std::size_t k = 0; k < rows_by_text_.size() && t >= 0; ++k) {
    const std::vector<int32_t> &rows = rows_by_text_[k];
    const int64_t after =
        static_cast<std::size_t>(t) < rows.size() ? rows[t] : 0;
    if (row <= after && k < text_names_.size())
      return "row " + std::to_string(row - before) + " of " + text_names_[k];
    before = after;
  }
  return "row " + std::to_string(row);
}

int64_t flattener::rows_before(std::string_view table) const {
  const auto found = rows_before_.find(std::string(table));
  return found == rows_before_.end() ? 0 : found->second;
}

void flattener::finish_jobs() {
  while (!jobs_.empty()) {
    merge_ready();
    if (!jobs_.empty())
      wait_or_help();
  }
}

// A part ends at a batch's end, once every batch before it is merged: its
// tables are those of its batches alone.
// The part before is handed over once this one's batches are all sent off,
// so that they are parsed meanwhile; this one's tables are then made, and
// wait for the end of the next.
bool flattener::end_part() {
  if (!hand_over_held())
    return false;
  finish_jobs();
  stop_workers();
  throw_if_failed();
  held_ = std::make_unique<Rcpp::List>(tables());
  start_next_part();
  return true;
}

// Once a part's tables are made: its rows count toward what the first
// pass allows the parts so far, and the next part starts empty.
void flattener::start_next_part() {
  for (std::size_t t = 0; t < catalogue_.size(); ++t)
    rows_before_[std::string(catalogue_.tables().names[t])] +=
        catalogue_.rows(t);
  check_rows(false);
  start_part(false);
}

// The driver pays where a callback's work can overlap the next part's
// read: not on one thread, which the caller asked to keep to, nor for a
// text of one part, which has no next part.
bool flattener::reads_apart() const {
  return settings_.part_bytes > 0 && !settings_.one_part &&
         settings_.threads != 1 && feed_->source().apart_from_r() &&
         (settings_.text_bytes == UINT64_MAX ||
          settings_.text_bytes > settings_.part_bytes);
}

// The calling thread makes each part's tables as the driver finishes the
// part, lets it go on, and hands them over while it reads the next part.
// The driver's error, and every error of the next part, is raised once the
// part before is handed over, as a read that waits for each part raises it;
// one the callback stops the read before is never raised.
void flattener::read_apart() {
  struct stopper {
    flattener &engine;
    ~stopper() { engine.stop_driver(); }
  } stop{*this};
  for (;;) {
    const phase now = await_driver();
    if (now == phase::failed) {
      if (!driver_error_)
        throw std::logic_error("the read in parts ended with no outcome");
      try {
        std::rethrow_exception(driver_error_);
      } catch (const source_failure &failure) {
        feed_->source().report(failure);
      }
    }
    throw_if_failed();
    const bool last = now == phase::done;
    if (last)
      check_rows(true);
    const Rcpp::List part = tables();
    if (!last) {
      start_next_part();
      release_driver();
    }
    if (!settings_.on_part(part) || last)
      return;
  }
}

// The driver's whole read: the text's parts one after the other, each
// passed to the calling thread at its end (pass_part()).
void flattener::drive() {
  on_driver = true;
  if (settings_.typed)
    use_float_mode(settings_.typed->floats);
  phase outcome = phase::done;
  try {
    if (read_text())
      finish_jobs();
    else
      outcome = phase::failed;
  } catch (...) {
    driver_error_ = std::current_exception();
    outcome = phase::failed;
  }
  stop_workers();
  {
    std::lock_guard<std::mutex> guard(driver_lock_);
    phase_ = outcome;
  }
  driver_changed_.notify_all();
}

// The end of a part, on the driver: its batches merged and its workers
// joined, it waits while the calling thread makes the part's tables. False
// where the read is abandoned meanwhile.
bool flattener::pass_part() {
  finish_jobs();
  stop_workers();
  std::unique_lock<std::mutex> guard(driver_lock_);
  phase_ = phase::part_ready;
  driver_changed_.notify_all();
  driver_changed_.wait(
      guard, [this] { return phase_ == phase::running || abandon_; });
  return !abandon_;
}

// A batch nesting deeper than a worker's stack may hold is parsed on the
// calling thread, the driver waiting, once the callback has returned.
void flattener::run_on_host(batch_job &job) {
  std::unique_lock<std::mutex> guard(driver_lock_);
  host_job_ = &job;
  phase_ = phase::host_job;
  driver_changed_.notify_all();
  driver_changed_.wait(
      guard, [this] { return phase_ == phase::running || abandon_; });
  if (abandon_)
    throw batch_stopped{};
}

// On the calling thread: waits for the driver to pass a part or end,
// asking R for interrupts meanwhile.
flattener::phase flattener::await_driver() {
  for (;;) {
    batch_job *job = nullptr;
    {
      std::unique_lock<std::mutex> guard(driver_lock_);
      wait_polling(
          guard, driver_changed_, [this] { return phase_ != phase::running; },
          [this] { poll(); });
      if (phase_ != phase::host_job)
        return phase_;
      job = host_job_;
    }
    run_here(*job);
    release_driver();
    poll();
  }
}

void flattener::release_driver() {
  {
    std::lock_guard<std::mutex> guard(driver_lock_);
    phase_ = phase::running;
    host_job_ = nullptr;
  }
  driver_changed_.notify_all();
}

// The driver and its workers are joined whatever way the read ends.
void flattener::stop_driver() noexcept {
  if (driver_.started() == 0)
    return;
  {
    std::lock_guard<std::mutex> guard(driver_lock_);
    abandon_ = true;
  }
  abandoning_.store(true);
  stop_.store(true);
  driver_changed_.notify_all();
  try {
    driver_.join();
  } catch (...) {
  }
}

// A seeded read holds, table by table, the rows the first pass found:
// never more on the way, and as many at the end.
void flattener::check_rows(bool all_read) const {
  const catalogue_seed *seed = settings_.seed;
  if (!seed)
    return;
  for (std::size_t t = 0; t < seed->tables.size(); ++t) {
    const std::string_view name = seed->tables[t];
    int64_t rows = rows_before(name);
    if (all_read)
      rows += catalogue_.rows(t);
    const std::string found = " rows the first pass found";
    if (rows > seed->rows[t])
      throw dump_changed("table " + quoted(name) + " has more than the " +
                         std::to_string(seed->rows[t]) + found);
    if (all_read && rows < seed->rows[t])
      throw dump_changed("table " + quoted(name) + " has " +
                         std::to_string(rows) + " of the " +
                         std::to_string(seed->rows[t]) + found);
  }
}

bool flattener::hand_over_held() {
  if (!held_)
    return true;
  const Rcpp::List tables = *held_;
  held_.reset();
  return settings_.on_part(tables);
}

void flattener::throw_if_failed() {
  if (too_deep_) {
    uint64_t count = 0;
    int64_t last = -1;
    feed_->count_lines(job_start_, too_deep_at_, count, last);
    uint64_t column;
    if (settings_.records.columns != column_units::bytes) {
      const uint64_t from =
          last >= 0 ? static_cast<uint64_t>(last) + 1 : job_start_;
      column = feed_->count_units(from, too_deep_at_, settings_.records.columns) +
               1 + (last >= 0 ? 0 : units_since_newline_);
    } else {
      column = too_deep_at_ -
               static_cast<uint64_t>((last >= 0 ? last : last_newline_) + 1) + 1;
    }
    throw_parse_error(in_text(std::string(too_deep_message) + " at " +
                              located(too_deep_at_, lines_ + count + 1,
                                      column)));
  }
  if (parse_failed_)
    throw_parse_error(in_text(parse_error_));
  if (catalogue_failed_)
    throw std::length_error(in_text(catalogue_error_));
  if (!oversized_error_.empty())
    throw std::length_error(in_text(oversized_error_));
}

// Of several texts, an error found in one names it first, as an error in a
// single file does, where it does not name it already.
std::string flattener::in_text(const std::string &message) const {
  if (text_ >= text_names_.size() ||
      message.find(text_names_[text_]) != std::string::npos)
    return message;
  return text_names_[text_] + ": " + message;
}

Rcpp::List flattener::tables() {
  if (settings_.progress && (settings_.part_bytes == 0 || settings_.one_part))
    settings_.progress(processed_.load(), true);
  // What the call's working memory came to: the workers' parsers, gone
  // already, the calling thread's, and the dictionaries, which the merge
  // frees.
  std::size_t working = released_.load() + (here_ ? here_->footprint() : 0);
  std::vector<value_dictionary *> all;
  for (auto &d : dictionaries_) {
    working += d->footprint();
    all.push_back(d.get());
  }
  if (settings_.typed) {
    typed_sources from{catalogue_, kept_, all, {}, {}, {}};
    if (settings_.part_bytes > 0 || !text_names_.empty()) {
      from.row_named = [this](std::string_view table, int64_t row) {
        return row_named(table, row);
      };
      from.row_of = [this](std::string_view table, int64_t row) {
        return row + rows_before(table);
      };
    }
    for (auto &k : kinds_)
      from.kinds.push_back(k.get());
    return make_typed_tables(from, *settings_.typed, settings_.encoding,
                             settings_.missing_na, threads_used_,
                             settings_.merge_values_per_thread,
                             settings_.records.chosen,
                             give_back(working),
                             [this] { poll(); });
  }
  if (strings_) {
    // The workers are gone: what their last batches added is in their
    // dictionaries.
    std::size_t total = 0;
    std::vector<value_dictionary::stretch> rest;
    for (value_dictionary *d : all) {
      rest.clear();
      d->take_new(rest);
      strings_->take(*d, rest);
      total += d->size();
    }
    // The dictionaries go before the columns come, as after a merge.
    strings_->keep_rest();
    for (value_dictionary *d : all)
      d->release();
    // The cells are translated on threads where the values were many
    // enough for a merge to take them.
    const int translating =
        total / std::max<std::size_t>(settings_.merge_values_per_thread, 1) >
                1
            ? threads_used_
            : 1;
    // The strings not made yet are made once the columns are, as the
    // other reads make theirs.
    const std::function<const std::vector<SEXP> &()> make_rest =
        [this]() -> const std::vector<SEXP> & {
      strings_->make_all([this] { poll(); });
      return strings_->strings();
    };
    Rcpp::List result = make_tables(
        catalogue_, distinct_values(), settings_.encoding,
        settings_.missing_na, settings_.records.chosen, give_back(working),
        translating, [this] { poll(); }, &make_rest);
    strings_.reset();
    return result;
  }
  const distinct_values distinct =
      merge_dictionaries(all, threads_used_,
                         settings_.merge_values_per_thread,
                         [this] { poll(); });
  // Looking a cell's place up costs little where the places of all the
  // dictionaries fit the caches; the cells are translated on threads where
  // the values were many enough for the merge to take threads too.
  return make_tables(catalogue_, distinct, settings_.encoding,
                     settings_.missing_na, settings_.records.chosen,
                     give_back(working),
                     distinct.threads > 1 ? threads_used_ : 1,
                     [this] { poll(); });
}

Rcpp::List flattener::listing(bool seed) {
  if (settings_.progress)
    settings_.progress(processed_.load(), true);
  Rcpp::List frame = make_listing(catalogue_, settings_.encoding);
  if (!seed)
    return frame;
  std::vector<std::vector<settled_type>> settled;
  if (settler_)
    settled = settler_->settled(catalogue_, settings_.typed->spec);
  Rcpp::List plan = make_seed(catalogue_, settled, settings_.encoding);
  if (settler_)
    attach_kinds(plan, *settler_);
  return Rcpp::List(r_unwind_protect([&frame, &plan] {
    SEXP both = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(both, 0, frame);
    SET_VECTOR_ELT(both, 1, plan);
    UNPROTECT(1);
    return both;
  }));
}

} // namespace quarnex
