// Fuzzes the engine's core with no R: the structural scan of a text whole,
// in windows, and read past by the marks of pieces scanned from a guess,
// and the batches its cuts give, parsed one by one. Whatever the windows,
// pieces and batches, the records, the scan's outcome, the rows and the
// error with its position must be those of the text read in one piece.
//
// The first three bytes choose the window, the piece and the batch sizes;
// the rest is the text, up to a zero byte.

#include "core_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quarnex;

using namespace quarnex::testing;

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail) {
  std::fprintf(stderr, "core fuzzer: %s (%s)\n", what, detail.c_str());
  std::abort();
}

std::size_t size_from(uint8_t byte) {
  // Mostly small, so that records straddle the cuts, sometimes large.
  return byte < 224 ? std::size_t(byte % 64) + 1
                    : std::size_t(64) << (byte % 8);
}

// The scan ends broken either way where a comment, processing instruction
// or DOCTYPE is never closed: one window sees a broken token, windows a
// stretch left unended.
const char *ending(record_scan::step s) {
  return s == record_scan::step::stretch_unended ? "stopped" : step_name(s);
}

void same_scan(const scan_outcome &a, const scan_outcome &b, bool records,
               const std::string &how) {
  if (records && a.records != b.records)
    broken("records differ", how);
  if (std::string(ending(a.step)) != ending(b.step))
    broken("the scan ends differently", how + ": " + ending(a.step) + " vs " +
                                            ending(b.step));
  if (a.step != record_scan::step::stopped && a.at != b.at)
    broken("the scan ends elsewhere", how);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 3)
    return 0;
  const std::size_t window = size_from(data[0]);
  const std::size_t piece = size_from(data[1]);
  const std::size_t batch = size_from(data[2]);
  std::string text(reinterpret_cast<const char *>(data) + 3, size - 3);
  // The feed refuses a zero byte before any stage sees it; the parser
  // would read one as the end of its text.
  text.resize(std::min(text.size(), text.find('\0')));

  const scan_outcome whole = scan_text(text);
  same_scan(whole, scan_text(text, window), true,
            "windows of " + std::to_string(window));

  const std::size_t start = whole.records.empty() || whole.records[0] ==
                                                         text_run
                                ? 0
                                : static_cast<std::size_t>(whole.records[0]);
  for (std::size_t from : {std::size_t(0), start}) {
    const std::vector<record_scan::mark> marks =
        stitched_marks(text, piece, from);
    const scan_outcome read = scan_text(text, 0, &marks);
    const std::string how = "pieces of " + std::to_string(piece) + " from " +
                            std::to_string(from);
    same_scan(whole, read, false, how);
    if (read.boundaries != whole.boundaries)
      broken("the marks read past other boundaries", how);
    if (read.deepest != whole.deepest)
      broken("the marks nest otherwise", how);
  }

  const batch_outcome one = parse_batches(text, SIZE_MAX);
  const batch_outcome cut = parse_batches(text, batch);
  const std::string how = "batches of " + std::to_string(batch);
  // A text nested too deeply is refused as such, whatever errors the
  // batches before that point met: they are not the call's outcome.
  if (one.too_deep != cut.too_deep || one.too_deep_at != cut.too_deep_at)
    broken("the nesting is refused otherwise", how);
  if (one.too_deep)
    return 0;
  if (one.failed != cut.failed || one.message != cut.message)
    broken("the batches fail otherwise", how + ": " + one.message + " vs " +
                                             cut.message);
  if (one.failed &&
      (one.error_at != cut.error_at || one.error_line != cut.error_line))
    broken("the error is placed otherwise", how);
  if (!one.failed && one.rows != cut.rows)
    broken("the rows differ", how);
  return 0;
}
