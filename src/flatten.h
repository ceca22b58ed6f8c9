#ifndef QUARNEX_FLATTEN_H
#define QUARNEX_FLATTEN_H

#include "batch_parse.h"
#include "catalogue.h"
#include "record_scan.h"
#include "string_pool.h"
#include "text_feed.h"
#include "threads.h"
#include "type_settling.h"
#include "typed_tables.h"
#include "value_kinds.h"
#include "value_strings.h"

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnex {

// A read of the first rows of tables: `named` bounds the tables it names,
// `others` (-1: no bound) the rest. The read stops after the first record
// after which every table asked for has its rows: those of `asked`, or,
// where `asked_met`, every table met so far.
struct row_limits {
  std::unordered_map<std::string, int64_t> named;
  int64_t others = -1;
  std::vector<std::string> asked;
  bool asked_met = false;
};

struct flatten_settings {
  int threads = 1; // 0: the default count, taken only for a text worth it
  // Batches end at the first record boundary past this many bytes.
  std::size_t batch_bytes = 128 * 1024;
  cetype_t encoding = CE_NATIVE;
  bool missing_na = false; // cells records leave out are NA, not 0 or ""
  record_settings records;
  // The text was converted to UTF-8, and offsets in errors are in that.
  bool converted = false;
  // The text's size where it is known beforehand (a string, a plain
  // file), else UINT64_MAX: threads start only for the work it holds.
  uint64_t text_bytes = UINT64_MAX;
  // The text comes as one chunk, its first, known to be its last.
  bool one_chunk = false;
  // The fewest batches worth a thread, and the batches each thread takes.
  // In one process on 15 cores, against one thread that keeps a text's
  // values where they stand (below), a text of 2 to 4 batches took 1.1 to
  // 1.6 times as long on 2 to 8 threads, one of 6 batches 0.92 to 1.07
  // times, and one of 8 to 32 batches 0.71 to 0.96 times with a thread for
  // every 2 to 4 batches (bench/flatten_threshold.R).
  uint64_t threaded_batches = 8;
  uint64_t batches_per_thread = 2;
  // On one thread, a text of fewer batches than this is read as a small
  // one is, its values kept where they stand: in one process that took
  // 0.96 times as long at 1 MB, 0.86 at 1.5 and 2 MB, 1.10 at 3 MB and
  // 1.29 at 10 MB as hashing them (bench/README.md).
  uint64_t one_thread_small_batches = 16;
  // Once threads run, the structural scan of a chunk of the text is shared
  // out to them in pieces of this many bytes, one piece for each thread at
  // a time: each is scanned from a guess of where in the markup it
  // begins, and the calling thread reads past what they found (see
  // record_scan::scan_piece()).
  std::size_t scan_piece_bytes = 512 * 1024;
  // The distinct values for each thread of the merge of the dictionaries.
  std::size_t merge_values_per_thread = 64 * 1024;
  // A call hands the memory it freed back to the system only when its
  // working memory came to this many bytes. Handing it back costs a small
  // call most of its time, as R's free pages go too and fault in again;
  // reading files of 3, 10, 30 and 100 MB on 7 threads, it lowered the
  // peak by 0, 1, 10 and 27 MB.
  std::size_t give_back_bytes = 32 * 1024 * 1024;
  // Told, on the calling thread now and then, how many of the text's bytes
  // are read, and at the end that the R values are being made.
  std::function<void(uint64_t bytes, bool making)> progress;
  // For a read that gives its columns types; `records.types` must then be
  // its spec. Null for today's columns.
  const typed_read *typed = nullptr;
  // A read in parts: once the batches sent off reach this many bytes past
  // the part's start, the part's tables are made and handed to `on_part`,
  // and the next part starts afresh, so that no more than one part's
  // tables and values are ever held. `on_part` returns false to end the
  // read there. Zero: the text is read whole.
  uint64_t part_bytes = 0;
  std::function<bool(Rcpp::List)> on_part;
  // A read in parts of a text that may fit in one part, read as the full
  // read does: where its first part would end with more to come, it gives
  // up (gave_up()) instead, and when it does not, its tables are those of
  // the whole text, with no on_part.
  bool one_part = false;
  // For a read in parts after a first pass: what that pass found, which
  // every part's catalogue starts from, so that each part's tables have
  // all of the dump's columns, with the types settled for the whole dump.
  // A table, column or row beyond it throws dump_changed. Must outlive the
  // flattener.
  const catalogue_seed *seed = nullptr;
  // Null: every row of every table.
  const row_limits *limits = nullptr;
  // A text read on its own that is one of several: its name, which an
  // error and the report of what the read could not put in a cell give
  // after the number of a row, counted within the text, as a read of all
  // of them gives it ("row 3 of file 'x'").
  std::string rows_in;
};

// The threads, the calling one included, that a text of `bytes` is worth
// under `settings`: none beside the calling thread below
// `threaded_batches` batches, then one for every `batches_per_thread`, up
// to the setting.
int threads_for_text(const flatten_settings &settings, uint64_t bytes);

// A text known to be smaller than any that threads pay for, or one read
// on one thread and small enough to hold whole: read on the calling thread
// alone, its values kept where they stand.
bool small_text(const flatten_settings &settings);

// The engine behind both readers. The calling thread feeds the text
// through the structural scan and cuts it into batches at record
// boundaries; worker threads parse the batches and record their cells; the
// calling thread merges the batches' catalogues in document order and at
// the end makes the R values. Only the tree of the batches being parsed is
// ever held, and the text only as far as those batches reach.
//
// Errors come out as the whole document read in one go gives them: the
// batches' outcomes are taken in document order, so the first syntax error
// in the text is the one reported wherever it was found first, and a
// nesting too deep, which the scan finds, wins over it, as it does when
// the text is checked before it is parsed.
class flattener {
public:
  flattener(text_source &source, const flatten_settings &settings);
  ~flattener();
  flattener(const flattener &) = delete;
  flattener &operator=(const flattener &) = delete;

  // Reads the whole text; throws the document's error, if it has one. A
  // read in parts hands every part's tables over, the last included.
  void read();
  // Reads the text, then each that `next()` gives until it gives null, as
  // one document of all their records in that order; each text's errors
  // are thrown at its end, with its own lines and offsets. `names` names
  // the texts in the errors found once all are read.
  // `begin()` runs once every batch of a text is parsed, before the next
  // is read: what it changes in the settings, the workers read.
  void read_each(const std::function<text_source *()> &next,
                 const std::function<void()> &begin,
                 std::vector<std::string> names);
  // After read_each(): the rows of each table (in the catalogue's order)
  // once each text was read.
  const std::vector<std::vector<int32_t>> &rows_by_text() const {
    return rows_by_text_;
  }
  // The named list of data frames, after read(): of the chosen tables
  // only, when some are chosen.
  Rcpp::List tables();
  // The tables, their rows and columns, after a read() that kept no cells;
  // with `seed`, the list of that and of the seed of a read in parts (see
  // make_seed()), its guessed columns settled where records.settle is set.
  Rcpp::List listing(bool seed = false);
  const table_catalogue &catalogue() const { return catalogue_; }
  // What the read could not put in a cell, over every part and text.
  const unread_report &unread() const { return unread_; }
  // The read ended where every table asked for had its rows.
  bool stopped_at_limits() const { return stopped_; }
  // A read of one part met more than one part's text (one_part).
  bool gave_up() const { return gave_up_; }

private:
  void start_workers(uint64_t seen);
  void dispatch(uint64_t end, bool closes_in_content, bool must_fail);
  void begin_stretch(uint64_t at);
  void count_stretch(uint64_t to);
  void count_lines(const char *s, std::size_t n);
  void hold_less();
  void end_stretch(bool unended);
  void run_here(batch_job &job);
  void merge_ready();
  void take_values(batch_job &job);
  bool make_some_strings();
  void wait_or_help();
  void merge(batch_job &job);
  void note_unread(const batch_job &job);
  std::string located(uint64_t offset, uint64_t line, uint64_t column) const;
  void poll();
  void drain();
  bool read_text();
  bool whole_batch() const;
  bool read_whole();
  void start_text(text_source &source);
  std::string row_named(std::string_view table, int64_t row) const;
  std::string in_text(const std::string &message) const;
  void finish_jobs();
  void throw_if_failed();
  bool end_part();
  void start_next_part();
  bool hand_over_held();
  bool reads_apart() const;
  void read_apart();
  void drive();
  bool pass_part();
  void run_on_host(batch_job &job);
  enum class phase { running, part_ready, host_job, done, failed };
  phase await_driver();
  void release_driver();
  void stop_driver() noexcept;
  void start_part(bool first);
  void check_rows(bool all_read) const;
  int64_t rows_before(std::string_view table) const;
  bool give_back(std::size_t working) const;
  void worker(int index);
  void stop_workers();
  struct scan_piece;
  struct scan_region;
  const char *read_past(const char *p, const char *end, int &deepest);
  void launch_region(uint64_t from);
  void await_region(scan_region &region);
  void stitch(scan_region &region);
  void forget_regions();
  void run_piece(scan_piece &piece);
  void count_record(const char *name, std::size_t size);
  bool limits_reached() const;
  std::shared_ptr<const row_budget> budget_now() const;
  value_kinds *kinds_of(int thread) {
    return kinds_.empty() ? nullptr : kinds_[thread].get();
  }

  const flatten_settings &settings_;
  std::unique_ptr<text_feed> feed_;
  record_scan scan_;
  // One dictionary per thread; the calling thread's first.
  uint64_t seed_;
  std::vector<std::unique_ptr<value_dictionary>> dictionaries_;
  // For a typed read: the kinds of each dictionary's values.
  std::vector<std::unique_ptr<value_kinds>> kinds_;
  // A threaded read of a whole text into character columns makes the R
  // strings of the values merged so far while the workers parse the rest.
  bool strings_early_ = false;
  std::unique_ptr<value_strings> strings_;
  table_catalogue catalogue_;
  std::vector<std::unique_ptr<batch_records>> kept_;
  std::unique_ptr<batch_parser> here_; // the calling thread's

  // A read in parts: where the part began, and the rows of each table in
  // the parts before.
  uint64_t part_start_ = 0;
  std::unordered_map<std::string, int64_t> rows_before_;
  // The tables of the part before, not handed over yet.
  std::unique_ptr<Rcpp::List> held_;
  // A first pass settling guessed types.
  std::unique_ptr<guess_settler> settler_;
  // Several texts: their names, and each table's rows after each.
  std::vector<std::string> text_names_;
  std::size_t text_ = 0; // the text being read
  std::vector<std::vector<int32_t>> rows_by_text_;
  // The batch being gathered.
  uint64_t job_start_ = 0;
  batch_opening opening_;
  // A stretch between records that the scan reads as it streams: where it
  // began, how far its lines are counted, and what they came to.
  struct line_count {
    uint64_t newlines = 0;
    int64_t last_newline = -1; // in the document
    uint64_t tail_units = 0;
  };
  uint64_t stretch_start_ = 0;
  uint64_t counted_to_ = 0;
  line_count stretch_lines_;
  bool stretch_cr_ = false; // what is counted ends in a CR, an LF may follow
  // Batches sent off and not merged yet, in document order.
  std::deque<std::unique_ptr<batch_job>> jobs_;
  std::size_t most_jobs_ = 1;

  // What the merge has seen so far.
  uint64_t lines_ = 0;
  int64_t last_newline_ = -1;
  uint64_t units_since_newline_ = 0; // for columns not counted in bytes
  bool parse_failed_ = false;
  std::string parse_error_;
  bool too_deep_ = false;
  uint64_t too_deep_at_ = 0;
  bool catalogue_failed_ = false;
  std::string catalogue_error_;
  std::string oversized_error_;
  unread_report unread_;

  std::chrono::steady_clock::time_point polled_;
  std::atomic<uint64_t> processed_{0}; // bytes of finished batches

  // A read of the first rows: each table's records so far, in document
  // order, as the scan counts them, and its bound (-1: none).
  struct table_count {
    int64_t rows = 0;
    int64_t bound = -1;
    bool asked = false;
  };
  std::unordered_map<std::string, table_count> counted_;
  std::string_view last_counted_name_;
  table_count *last_counted_ = nullptr;
  int64_t lacking_ = 0; // tables asked for that lack rows
  bool counted_any_ = false;
  bool stopping_ = false; // the scan has come to where the read stops
  bool stopped_ = false;
  bool gave_up_ = false;
  std::shared_ptr<const row_budget> budget_; // of the next batch

  // The scan shared out: pieces of the current chunk, scanned by the
  // workers from a guess, and stitched into regions, in document order.
  struct scan_piece {
    const char *data; // the chunk
    uint64_t offset;  // of data[0] in the document
    std::size_t from, to, limit;
    std::vector<record_scan::mark> marks;
    bool done = false; // under lock_
  };
  struct scan_region {
    uint64_t from, to; // in the document
    std::vector<std::unique_ptr<scan_piece>> pieces;
    std::vector<record_scan::mark> marks; // once stitched
    bool stitched = false;
    std::size_t next_mark = 0; // where the next search starts
  };
  std::deque<std::unique_ptr<scan_region>> regions_;
  const char *regions_data_ = nullptr; // the chunk the regions are of

  // The workers and what they share with the calling thread.
  std::mutex lock_;
  std::condition_variable work_ready_, work_done_;
  std::deque<batch_job *> pending_;
  std::deque<scan_piece *> pieces_pending_;
  bool closing_ = false;
  bool workers_refused_ = false; // the system gave fewer threads than asked
  // A text known to be smaller than any that threads pay for is read on
  // the calling thread alone, and its values are kept where they stand.
  bool small_ = false;
  int threads_used_ = 1;         // the most at once, the calling one included
  std::atomic<std::size_t> released_{0}; // workers' memory, freed as they end
  bool closes_last_ = false; // the batch being sent off is the text's last
  std::atomic<bool> stop_{false};

  // A read in parts of a source that reads apart from R: one thread, the
  // driver, feeds, scans, dispatches and merges each part, and waits at its
  // end until the calling thread has made its tables; it then goes on with
  // the next while the calling thread hands them over. What they share is
  // touched by one of them at a time, passed between them under
  // `driver_lock_`.
  bool driving_ = false;
  std::mutex driver_lock_;
  std::condition_variable driver_changed_;
  phase phase_ = phase::running;
  bool abandon_ = false;                // under driver_lock_
  std::atomic<bool> abandoning_{false}; // read by the driver as it polls
  batch_job *host_job_ = nullptr;       // a batch too deep for the driver
  std::exception_ptr driver_error_;
  worker_threads driver_;
  worker_threads workers_; // last: joined before the rest goes
};

} // namespace quarnex

#endif
