#include "interrupts.h"
#include "quarnex.h"
#include "r_objects.h"
#include "r_unwind.h"
#include "r_options.h"
#include "threads.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnex {

namespace {

// A column by name (first match, exact bytes) as integers. Rcpp's own
// lookup and conversion give the errors for a missing column or a type that
// cannot become integer; only R's coercion, which can fail inside R, runs
// where R's error cannot skip the handles already held.
Rcpp::IntegerVector integer_column(const Rcpp::DataFrame &x,
                                   const std::string &name) {
  SEXP column = x[name];
  switch (TYPEOF(column)) {
  case LGLSXP:
  case REALSXP:
  case CPLXSXP:
  case RAWSXP:
    column =
        r_unwind_protect([column] { return Rf_coerceVector(column, INTSXP); });
    break;
  default:
    break;
  }
  return Rcpp::IntegerVector(column);
}

// Every element is written by the expansion, so the vector is not cleared
// first.
Rcpp::IntegerVector new_integer_vector(R_xlen_t n) {
  // A negative n is R's own error ("negative length vectors are not
  // allowed"), raised by its allocator.
  return Rcpp::IntegerVector(
      r_unwind_protect([n] { return Rf_allocVector(INTSXP, n); }));
}

// The same object Rcpp::DataFrame::create would give, without the round
// trip through as.data.frame that costs a pass over the columns.
SEXP key_frame(SEXP key, SEXP phase, SEXP period, R_xlen_t rows) {
  return small_frame({{"key", key}, {"phase_id", phase}, {"period_id", period}},
                     static_cast<int>(rows));
}

std::string row_label(R_xlen_t i) { return "row " + std::to_string(i + 1); }

// On a 15-core Linux machine, threads paid for themselves from about 200,000
// output rows on, with a thread for every 50,000 rows or more; below that,
// starting them and the page faults they share cost more than they saved
// (bench/README.md has the measurements).
constexpr int64_t least_threaded_rows = 200000;
constexpr int64_t least_rows_per_thread = 50000;

// Work is cut into blocks of this many output rows: between two blocks a
// worker looks for the order to stop, and the calling thread counts the
// work on its interrupt clock.
constexpr int64_t block_rows = int64_t(1) << 16;

// The columns as bare pointers: the workers read and write through these
// alone and never see an R object.
struct expansion {
  const int *key, *phase, *offset, *length;
  int *out_key, *out_phase, *out_period;
};

// The input row that makes a given output row, and how many of that row's
// periods come before it.
struct cursor {
  R_xlen_t row = 0;
  int skip = 0;
};

// Writes output rows [from, to), the first of them made at `at`, and leaves
// `at` where row `to` is made. The checks have bounded every period, so the
// arithmetic cannot overflow.
void fill_rows(const expansion &e, int64_t from, int64_t to, cursor &at) {
  while (from < to) {
    const R_xlen_t row = at.row;
    const int len = e.length[row];
    const int take =
        static_cast<int>(std::min<int64_t>(len - at.skip, to - from));
    std::fill_n(e.out_key + from, take, e.key[row]);
    std::fill_n(e.out_phase + from, take, e.phase[row]);
    int *period = e.out_period + from;
    // An unknown offset leaves every period of its row unknown.
    if (e.offset[row] == NA_INTEGER) {
      std::fill_n(period, take, NA_INTEGER);
    } else {
      const int first = e.offset[row] + at.skip + 1;
      for (int p = 0; p < take; ++p)
        period[p] = first + p;
    }
    from += take;
    if (at.skip + take == len) {
      ++at.row;
      at.skip = 0;
    } else {
      at.skip += take;
    }
  }
}

// The first output row of share `p` of `parts` equal shares.
int64_t share_bound(int64_t total, int parts, int p) {
  return total * p / parts;
}

// Where each of `parts` equal shares of the output begins. One pass over
// the lengths, and a cursor per share, where keeping every row's first
// output row would cost 8 bytes an input row.
std::vector<cursor> share_starts(const expansion &e, int64_t total, int parts,
                                 interrupt_clock &clock) {
  std::vector<cursor> starts(parts);
  int64_t seen = 0;
  R_xlen_t row = 0;
  for (int p = 1; p < parts; ++p) {
    const int64_t bound = share_bound(total, parts, p);
    while (seen + e.length[row] <= bound) {
      clock.tick();
      seen += e.length[row++];
    }
    starts[p].row = row;
    starts[p].skip = static_cast<int>(bound - seen);
  }
  return starts;
}

// Share `p` of the output in blocks; `keep_going` is asked between blocks.
template <class F>
void fill_share(const expansion &e, int64_t total, int parts, int p,
                cursor at, F keep_going) {
  const int64_t end = share_bound(total, parts, p + 1);
  for (int64_t from = share_bound(total, parts, p); from < end;) {
    if (!keep_going())
      return;
    const int64_t to = std::min(end, from + block_rows);
    fill_rows(e, from, to, at);
    from = to;
  }
}

// Fills the output, on up to `threads` threads counting the calling one,
// a share each, and answers the user's interrupt throughout: the calling
// thread counts its own share's blocks on its interrupt clock, and asks R
// as it waits for the rest. An interrupt stops and joins the workers before
// it leaves as Rcpp's interrupt exception.
void fill_output(const expansion &e, int64_t total, int threads,
                 interrupt_clock &clock) {
  if (threads <= 1) {
    fill_share(e, total, 1, 0, cursor(), [&clock] {
      clock.tick(block_rows);
      return true;
    });
    return;
  }
  const std::vector<cursor> starts = share_starts(e, total, threads, clock);
  task_runner team(static_cast<std::size_t>(threads), threads,
                   [&](std::size_t p, int thread) {
                     const int share = static_cast<int>(p);
                     fill_share(e, total, threads, share, starts[p],
                                [&team, &clock, thread] {
                                  if (thread == 0)
                                    clock.tick(block_rows);
                                  return !team.stopping();
                                });
                   });
  team.finish([] { Rcpp::checkUserInterrupt(); });
}

// The threads to fill `total` rows with, the calling one included: one for
// a small table, else the thread setting, but no more than leave each thread
// its share. The test option lowers the threshold, and the share with it, so
// that tables of a few rows take the threaded path. Reads R's options.
int fill_threads(int64_t total) {
  const long long least = tuning_option("quarnex.test_expand_min_rows",
                                        least_threaded_rows, 1);
  // Counting the cores takes a system call, which a small table, filled on
  // the calling thread alone, does without.
  if (total < least) {
    check_thread_setting();
    return 1;
  }
  const int wanted = thread_setting();
  const long long share = std::min<long long>(least_rows_per_thread, least);
  return static_cast<int>(
      std::max<long long>(1, std::min<long long>(wanted, total / share)));
}

} // namespace

Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x, bool refuse_na) {
  const Rcpp::IntegerVector key = integer_column(x, "key_id");
  const Rcpp::IntegerVector phase = integer_column(x, "phase_id");
  const Rcpp::IntegerVector offset = integer_column(x, "period_offset");
  const Rcpp::IntegerVector length = integer_column(x, "length");

  // A data frame built by hand can have columns of different lengths; every
  // row below is read from all four.
  const R_xlen_t n_in = key.size();
  if (phase.size() != n_in || offset.size() != n_in || length.size() != n_in)
    throw std::invalid_argument(
        "columns key_id, phase_id, period_offset and length must have the "
        "same length, not " +
        std::to_string(n_in) + ", " + std::to_string(phase.size()) + ", " +
        std::to_string(offset.size()) + " and " +
        std::to_string(length.size()));

  // The total decides the allocation, so it is summed wide and every row is
  // checked against the bounds the expansion relies on before anything is
  // written.
  int64_t total = 0;
  interrupt_clock clock;
  for (R_xlen_t i = 0; i < n_in; ++i) {
    clock.tick();
    const int len = length[i];
    if (len == NA_INTEGER) {
      if (refuse_na)
        throw std::invalid_argument(row_label(i) + ": length is NA");
      total = NA_INTEGER;
      break;
    }
    if (len < 0)
      throw std::invalid_argument(row_label(i) + ": length is negative (" +
                                  std::to_string(len) + ")");
    if (offset[i] != NA_INTEGER &&
        static_cast<int64_t>(offset[i]) + len > INT_MAX - 1)
      throw std::invalid_argument(
          row_label(i) + ": period_offset + length is " +
          std::to_string(static_cast<int64_t>(offset[i]) + len) +
          ", beyond the largest period 2147483646");
    total += len;
  }
  if (total > INT_MAX)
    throw std::length_error("the lengths add up to " + std::to_string(total) +
                            " rows, more than a data frame can hold "
                            "(2147483647)");

  Rcpp::IntegerVector out_key = new_integer_vector(total);
  Rcpp::IntegerVector out_phase = new_integer_vector(total);
  Rcpp::IntegerVector out_period = new_integer_vector(total);

  const expansion e{key.begin(),     phase.begin(),     offset.begin(),
                    length.begin(),  out_key.begin(),   out_phase.begin(),
                    out_period.begin()};
  fill_output(e, total, fill_threads(total), clock);

  return Rcpp::DataFrame(r_unwind_protect([&] {
    return key_frame(out_key, out_phase, out_period,
                     static_cast<R_xlen_t>(total));
  }));
}

} // namespace quarnex
