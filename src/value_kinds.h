#ifndef QUARNEX_VALUE_KINDS_H
#define QUARNEX_VALUE_KINDS_H

#include "column_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnex {

// What R makes of a text value, worked out once per distinct value on the
// thread whose dictionary holds it, with no call into R.
//
// R's readers have rules of their own that no standard function follows:
// type.convert() takes " 1" for an integer but "1 " for a double, "0x1A"
// for a double, "T" for a logical but "true" for text; as.numeric() reads
// "NAN" where type.convert() does not. The shapes below were learnt from R's
// behaviour and are checked against R by the tests on the machine they run
// on. Whatever falls outside them is left for R to read: the value, when
// its shape is known but its digits are many, or everything, when only R
// can say what it is (hexadecimal, Inf and NaN, complex numbers).
namespace kind {
// What the value reads as. A column of one type reads as that type when
// every value in it does, so these are combined with AND; a value that
// every type reads as NA (blank, or "NA") has them all.
constexpr uint16_t logical = 1 << 0; // type.convert(): TRUE or FALSE
constexpr uint16_t integer = 1 << 1; // type.convert(): an integer
constexpr uint16_t real = 1 << 2;    // type.convert(): a double
constexpr uint16_t number = 1 << 3;  // as.numeric() reads it (not NA)
constexpr uint16_t whole = 1 << 4;   // a whole number within R's integers
constexpr uint16_t truth = 1 << 5;   // as.logical() reads it
// An ISO 8601 date, "YYYY-MM-DD" (the number is its day since 1970), and
// an ISO 8601 date or date-time (the number is its second since 1970 in
// UTC, unless `date` is set too).
constexpr uint16_t date = 1 << 11;
constexpr uint16_t datetime = 1 << 12;
constexpr uint16_t reads = 0x3F | date | datetime;
// Left for R, combined with OR. The value's shape is known, but not its
// number: `number` and `whole` then only say that R will read it.
constexpr uint16_t ask_number = 1 << 6;
// Only R knows what type.convert() makes of it; `reads` is then all set
// but `truth` (as.logical() reads none of these), and as.numeric() is asked
// for the number.
constexpr uint16_t ask_kind = 1 << 7;
constexpr uint16_t asks = ask_number | ask_kind;
// The value itself.
constexpr uint16_t na_text = 1 << 8; // one of the texts read as missing
constexpr uint16_t blank = 1 << 9;   // empty, or white space only
constexpr uint16_t is_true = 1 << 10; // as.logical() gives TRUE
// Not worked out yet: the value has been met only in columns of text,
// which need no kinds, and is typed once a column that needs them meets it.
constexpr uint16_t unknown = 1 << 13;
} // namespace kind

// The bytes R's readers skip as white space: those isspace() takes in the
// session's locale, found on the calling thread, where R set the locale.
using space_table = std::array<bool, 256>;

// The precision and rounding of x87 arithmetic, which long double uses on
// x86, are set per thread, and a thread the call starts need not get those
// of the thread R runs on (Windows starts its threads with 53-bit
// precision). Workers that read numbers take the calling thread's, so that
// their long doubles round as R's reader rounds there.
struct float_mode {
  unsigned short x87 = 0;
  bool known = false;
};
float_mode current_float_mode();
void use_float_mode(const float_mode &mode);

// How far the engine reads decimals itself: with at most `digits`
// significant digits and powers of ten up to 10^`power`, every step of R's
// reader but its last two roundings is exact in long double. Found on the
// calling thread by trying its long double arithmetic, whose precision the
// x87 control word sets and a memory checker such as valgrind lowers to 53
// bits; `digits` 0 leaves every decimal to R.
struct decimal_reach {
  int digits = 0;
  int power = 0;
};
decimal_reach current_decimal_reach();

// The kind of the text [s, s + n); `number` is set where the kind has
// `number`, `date` or `datetime` and no ask bit. `spec` says which texts
// are missing.
uint16_t value_kind(const char *s, std::size_t n, const space_table &spaces,
                    const decimal_reach &reach, const type_spec &spec,
                    double &number);

// How the text [s, s + n) of kinds `k`, held as a guessed cell's number, is
// written (guessed_form in catalogue.h).
uint8_t written_form(const char *s, std::size_t n, uint16_t k);

// value_kind() of a guessed cell's text and written_form() of it, in one
// pass where the text is a plain decimal.
uint16_t guessed_kind(const char *s, std::size_t n, const space_table &spaces,
                      const decimal_reach &reach, const type_spec &spec,
                      double &number, uint8_t &form);

// The kinds of a column's cells (numbers in the dictionary whose kinds are
// `flags`; absent cells, -1, left out), combined into `all` and `any`.
inline void combine_cells(const int32_t *cells, std::size_t n,
                          const uint16_t *flags, uint16_t &all,
                          uint16_t &any) {
  for (std::size_t i = 0; i < n; ++i) {
    if (cells[i] < 0)
      continue;
    const uint16_t f = flags[cells[i]];
    all &= f;
    any |= f;
  }
}

// The kinds of one dictionary's values, by the values' numbers there, for a
// read that makes typed columns. Filled by the thread that owns the
// dictionary, in step with it.
struct value_kinds {
  value_kinds(const space_table &spaces, const decimal_reach &reach,
              const type_spec &spec)
      : spaces(&spaces), reach(reach), spec(&spec) {}
  const space_table *spaces;
  decimal_reach reach;
  const type_spec *spec;
  std::vector<uint16_t> flags;
  std::vector<double> numbers;
  std::size_t asking = 0; // values with an ask bit

  void add(const char *s, std::size_t n) {
    double x = 0;
    const uint16_t k = value_kind(s, n, *spaces, reach, *spec, x);
    flags.push_back(k);
    numbers.push_back(x);
    asking += (k & kind::asks) != 0;
  }
  void add_unknown() {
    flags.push_back(kind::unknown);
    numbers.push_back(0);
  }
  // The kind of value `n`, added unknown, worked out now.
  void settle(uint32_t n, const char *s, std::size_t size) {
    double x = 0;
    const uint16_t k = value_kind(s, size, *spaces, reach, *spec, x);
    flags[n] = k;
    numbers[n] = x;
    asking += (k & kind::asks) != 0;
  }
};

} // namespace quarnex

#endif
