#ifndef QUARNEX_TESTS_CORE_DRIVER_H
#define QUARNEX_TESTS_CORE_DRIVER_H

// The engine's stages driven the way the reading loop drives them, on one
// thread and with no host: the structural scan over a text whole, in
// windows, or from the marks of pieces scanned from a guess; and the
// batches that the scan's cuts give, each parsed on its own. The unit tests
// and the core's fuzz target compare the outcomes of different cuts of one
// text, which must not differ.

#include "batch_parse.h"
#include "record_scan.h"
#include "string_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarnex {
namespace testing {

// A text run straight in the root, among the records.
constexpr uint64_t text_run = UINT64_MAX;

struct scan_outcome {
  // The token starts among the records, where the scan asked whether to
  // cut, or read past them by the pieces' marks; sorted.
  std::vector<uint64_t> boundaries;
  // Where each record's start tag begins, or text_run, in order.
  std::vector<uint64_t> records;
  record_scan::step step = record_scan::step::more;
  uint64_t at = 0; // where the scan ended
  int deepest = 0;
  std::size_t read_past = 0; // boundaries that the marks read past
};

inline const char *step_name(record_scan::step s) {
  switch (s) {
  case record_scan::step::cut:
    return "cut";
  case record_scan::step::more:
    return "more";
  case record_scan::step::done:
    return "done";
  case record_scan::step::stopped:
    return "stopped";
  case record_scan::step::too_deep:
    return "too_deep";
  case record_scan::step::stretch_begins:
    return "stretch_begins";
  case record_scan::step::stretch_ends:
    return "stretch_ends";
  case record_scan::step::stretch_unended:
    return "stretch_unended";
  }
  return "?";
}

// The text's marks, from pieces of `piece_bytes` from `start` (each
// scanned on to one piece further at most, as the reading loop cuts them),
// stitched. The reading loop starts them where it stands among the records.
inline std::vector<record_scan::mark> stitched_marks(std::string_view text,
                                                     std::size_t piece_bytes,
                                                     std::size_t start = 0) {
  std::vector<record_scan::mark> out, marks;
  bool carried = false;
  const std::size_t n = text.size();
  for (std::size_t from = start; from < n;) {
    const std::size_t to = n - from > piece_bytes ? from + piece_bytes : n;
    const std::size_t limit = n - to > piece_bytes ? to + piece_bytes : n;
    record_scan::scan_piece(text.data(), from, to, limit, 0, SIZE_MAX, marks);
    record_scan::stitch_marks(out, marks, to, carried);
    from = to;
  }
  return out;
}

// Scans `text` from its start. `window` > 0 presents it that many bytes at
// a time, and more where a token runs past the window; `marks`, when given,
// are read past where they allow, as the reading loop does with threads.
inline scan_outcome scan_text(std::string_view text, std::size_t window = 0,
                              const std::vector<record_scan::mark> *marks =
                                  nullptr) {
  scan_outcome out;
  const char *const base = text.data();
  const std::size_t n = text.size();
  std::size_t shown = window == 0 ? n : std::min(window, n);
  record_scan scan;
  std::size_t next_mark = 0;
  const auto want_cut = [&](const char *at) {
    out.boundaries.push_back(static_cast<uint64_t>(at - base));
    return false;
  };
  const auto on_record = [&](const char *name, std::size_t size) {
    out.records.push_back(size == 0 ? text_run
                                    : static_cast<uint64_t>(name - 1 - base));
  };
  const auto read_past = [&](const char *p, const char *end, int &deepest) {
    if (!marks)
      return p;
    // The scan would have asked at each record read past; it asks at the
    // hop's end itself.
    const uint64_t to = record_scan::read_on(
        *marks, next_mark, static_cast<uint64_t>(p - base),
        static_cast<uint64_t>(end - base), UINT64_MAX, deepest,
        [&](uint64_t passed) {
          out.boundaries.push_back(passed);
          ++out.read_past;
        });
    return base + to;
  };
  const char *p = base;
  for (;;) {
    const bool last = shown == n;
    const record_scan::step step =
        scan.scan(p, base + shown, last, want_cut, on_record, read_past);
    if (step == record_scan::step::more && !last) {
      // A token that runs past the window is shown whole by a window that
      // grows with it, as the feed bridges one, so that a long token is
      // not read again for every window.
      const std::size_t held = static_cast<std::size_t>(base + shown - p);
      shown = std::min(n, shown + std::max(window, held));
      continue;
    }
    if (step == record_scan::step::stretch_begins ||
        step == record_scan::step::stretch_ends)
      continue;
    out.step = step;
    out.at = static_cast<uint64_t>(p - base);
    out.deepest = scan.take_max_depth();
    break;
  }
  std::sort(out.boundaries.begin(), out.boundaries.end());
  return out;
}

// What the batches of a text give, put together in document order.
struct batch_outcome {
  bool failed = false;
  uint64_t error_at = 0; // in the text
  std::string message;
  bool too_deep = false;
  uint64_t too_deep_at = 0;
  uint64_t error_line = 0; // newlines before the error
  std::size_t batches = 0;
  // By table: each row as "column=value" cells, in the batches' order.
  std::map<std::string, std::vector<std::string>> rows;
};

// The text, cut wherever a batch has reached `batch_bytes` (at least 1),
// each batch
// parsed on its own by one parser, as the reading loop hands them out.
inline batch_outcome parse_batches(std::string_view text,
                                   std::size_t batch_bytes) {
  batch_bytes = std::max<std::size_t>(batch_bytes, 1);
  batch_outcome out;
  const char *const base = text.data();
  const std::size_t n = text.size();
  value_dictionary dictionary;
  record_settings settings;
  batch_parser parser(dictionary, nullptr, 1, settings, nullptr, nullptr);
  record_scan scan;
  const char *p = base;
  if (n >= 3 && std::memcmp(base, "\xEF\xBB\xBF", 3) == 0)
    p += 3;
  uint64_t job_start = static_cast<uint64_t>(p - base);
  batch_opening opening;
  std::deque<batch_job> jobs;
  const auto dispatch = [&](uint64_t end, bool closes_in_content,
                            bool must_fail, bool last) {
    if (end > job_start || must_fail) {
      jobs.emplace_back();
      batch_job &job = jobs.back();
      job.start = job_start;
      job.end = end;
      open_batch(job, opening, scan, closes_in_content, must_fail, last);
      job.spans.emplace_back(base + job.start,
                             static_cast<std::size_t>(job.end - job.start));
      parser.run(job);
    }
    job_start = end;
    opening = batch_opening::of(scan);
  };
  const auto want_cut = [&](const char *at) {
    return static_cast<uint64_t>(at - base) - job_start >= batch_bytes;
  };
  for (bool reading = true; reading;) {
    const record_scan::step step = scan.scan(p, base + n, true, want_cut);
    const uint64_t at = static_cast<uint64_t>(p - base);
    switch (step) {
    case record_scan::step::cut:
      dispatch(at, scan.in_content(), false, false);
      break;
    case record_scan::step::done:
      dispatch(at, false, false, true);
      reading = false;
      break;
    case record_scan::step::stopped:
      dispatch(n, false, true, true);
      reading = false;
      break;
    case record_scan::step::too_deep:
      out.too_deep = true;
      out.too_deep_at = at;
      reading = false;
      break;
    default:
      // A text shown whole has no window to end and no stretch to stream.
      out.failed = true;
      out.message = std::string("the scan stepped ") + step_name(step);
      return out;
    }
  }

  std::vector<std::string_view> values;
  dictionary.each([&](uint64_t, uint64_t, std::string_view v) {
    values.push_back(v);
  });
  out.batches = jobs.size();
  for (batch_job &job : jobs) {
    if (job.failed) {
      out.failed = true;
      out.error_at = job.start + job.error_at;
      out.error_line += job.newlines_before;
      out.message = job.message ? job.message : "";
      break;
    }
    // The text's last batch counts no lines, which no error needs.
    out.error_line += job.newlines;
    if (!job.records)
      continue;
    for (const batch_table &t : job.records->tables) {
      std::vector<std::string> &rows = out.rows[std::string(t.name)];
      const std::size_t d_count = t.distinct.size();
      for (int32_t r = 0; r < t.rows; ++r) {
        // A batch orders its columns by first appearance: the cells are
        // compared as a set.
        std::vector<std::string> cells;
        for (std::size_t d = 0; d < d_count && !t.cells.empty(); ++d) {
          const int32_t cell =
              t.cells[d * static_cast<std::size_t>(t.rows) +
                      static_cast<std::size_t>(r)];
          if (t.distinct_is_id[d] && cell != absent_id)
            cells.push_back(std::string(t.distinct[d]) + "=" +
                            std::to_string(cell));
          else if (!t.distinct_is_id[d] && cell != absent_text)
            cells.push_back(std::string(t.distinct[d]) + "=" +
                            std::string(values.at(
                                static_cast<std::size_t>(cell))));
        }
        std::sort(cells.begin(), cells.end());
        std::string row;
        for (const std::string &c : cells)
          row += c + ';';
        rows.push_back(row);
      }
    }
  }
  return out;
}

} // namespace testing
} // namespace quarnex

#endif
