#include "value_kinds.h"

#include "catalogue.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

namespace quarnex {

namespace {

// R reads a decimal by gathering all its digits, those after the point
// too, into a long double m, and then scaling m once by the power of ten
// that the exponent and the digits after the point call for, in long double
// again, before it rounds to a double; the scaling and the rounding are
// rounded twice over, so R's doubles are not always the nearest ones
// ("6989.28e23" is not). The same steps here give R's doubles wherever each
// step is exact but the last two: m below 10^19 (10^15 where long double
// arithmetic has 53 bits), and powers of ten that it holds exactly, up to
// 10^27 (5^27 < 2^64; 10^22 with 53 bits). Beyond that R reads the value
// itself.
constexpr int largest_power = 27;

struct powers_of_ten {
  long double p[largest_power + 1];
  constexpr powers_of_ten() : p() {
    long double x = 1;
    for (int i = 0; i <= largest_power; ++i, x *= 10)
      p[i] = x;
  }
};
constexpr powers_of_ten tens;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_letters(std::string_view s, std::string_view lower_case) {
  if (s.size() != lower_case.size())
    return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower_case[i])
      return false;
  return true;
}

constexpr uint16_t na_like = kind::reads;
// A value only R can type; as.logical() reads none of these.
constexpr uint16_t for_r =
    kind::ask_kind |
    (kind::reads & ~(kind::truth | kind::date | kind::datetime));

// Texts as.logical() reads; the first four type.convert() reads too.
uint16_t truth_of(std::string_view s) {
  if (s == "T" || s == "TRUE")
    return kind::logical | kind::truth | kind::is_true;
  if (s == "F" || s == "FALSE")
    return kind::logical | kind::truth;
  if (s == "true" || s == "True")
    return kind::truth | kind::is_true;
  if (s == "false" || s == "False")
    return kind::truth;
  return 0;
}

bool two_digits(const char *s, int &out) {
  if (!is_digit(s[0]) || !is_digit(s[1]))
    return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// An ISO 8601 date "YYYY-MM-DD", alone or followed by "T" or a space,
// "hh:mm", optional ":ss" with an optional fraction, and an optional "Z"
// or offset "+hh:mm", "+hhmm" or "+hh" (or "-"): `date | datetime` with
// the day since 1970 in `number`, or `datetime` with the second since 1970
// in UTC, or 0. The fields take what R's strptime() takes ("24:00", a
// 60th or 61st second, offsets up to 14 hours); the seconds and their
// fraction are one decimal that R reads as its reader reads numbers, and
// whose fraction it adds to the whole seconds, as here.
uint16_t date_kind(const char *s, std::size_t n, const decimal_reach &reach,
                   double &number) {
  if (n < 10 || s[4] != '-' || s[7] != '-')
    return 0;
  int y = 0;
  for (int i = 0; i < 4; ++i) {
    if (!is_digit(s[i]))
      return 0;
    y = y * 10 + (s[i] - '0');
  }
  int m = 0, d = 0;
  if (!two_digits(s + 5, m) || !two_digits(s + 8, d) || m < 1 || m > 12 ||
      d < 1)
    return 0;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  if (d > month_days[m - 1] + (m == 2 && leap(y)))
    return 0;
  const int64_t days = days_from_civil(y, m, d);
  if (n == 10) {
    number = static_cast<double>(days);
    return kind::date | kind::datetime;
  }
  const char *p = s + 10;
  const char *const end = s + n;
  int hour = 0, minute = 0;
  if ((*p != 'T' && *p != ' ') || end - p < 6 || !two_digits(p + 1, hour) ||
      p[3] != ':' || !two_digits(p + 4, minute) || hour > 24 || minute > 59)
    return 0;
  p += 6;
  uint64_t mantissa = 0; // the seconds' digits, the fraction's too
  int fraction = 0, second = 0;
  if (p < end && *p == ':') {
    if (end - p < 3 || !two_digits(p + 1, second) || second > 61)
      return 0;
    mantissa = static_cast<uint64_t>(second);
    p += 3;
    if (p < end && *p == '.') {
      for (++p; p < end && is_digit(*p); ++p, ++fraction) {
        if (fraction + 2 >= reach.digits)
          return 0;
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      }
    }
  }
  int offset = 0; // in seconds east of UTC
  if (p < end && *p == 'Z') {
    ++p;
  } else if (p < end && (*p == '+' || *p == '-')) {
    const int sign = *p == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (end - p < 3 || !two_digits(p + 1, oh))
      return 0;
    p += 3;
    const bool colon = p < end && *p == ':';
    p += colon;
    if (p < end || colon) {
      if (end - p < 2 || !two_digits(p, om) || om > 59)
        return 0;
      p += 2;
    }
    if (oh * 60 + om > 14 * 60)
      return 0;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (p != end)
    return 0;
  double seconds = static_cast<double>(second);
  if (fraction > 0)
    seconds = static_cast<double>(static_cast<long double>(mantissa) /
                                  tens.p[fraction]);
  const double whole = std::floor(seconds);
  const int64_t instant = days * 86400 + hour * 3600 + minute * 60 +
                          static_cast<int64_t>(whole) - offset;
  number = static_cast<double>(instant) + (seconds - whole);
  return kind::datetime;
}

// A decimal written plainly: an optional "-", digits, and a point followed
// by digits, nothing else. Most numbers of a dump are written so, and this
// one pass over them gives what the general reading below gives, and how
// the text is written too.
struct plain_decimal {
  uint64_t m = 0; // the digits, from the first that is not 0, up to 19
  int kept = 0;   // digits in m
  bool overflow = false; // more than 19 of them
  int whole_digits = 0, places = 0;
  bool negative = false, zero_first = false;
};

// Inlined into both readers: called apart, they cost the cell a few calls
// and the decimal a trip through memory.
[[gnu::always_inline]] inline bool read_plain(const char *s, std::size_t n,
                                              const space_table &spaces,
                                              plain_decimal &d) {
  if (n == 0 || spaces[static_cast<unsigned char>(s[0])] ||
      spaces[static_cast<unsigned char>(s[n - 1])])
    return false;
  const char *p = s;
  const char *const end = s + n;
  d.negative = *p == '-';
  p += d.negative;
  if (p == end || !is_digit(*p))
    return false;
  d.zero_first = *p == '0';
  const auto gather = [&d](char c) {
    const int digit = c - '0';
    if (d.kept == 0 && digit == 0)
      return;
    if (d.kept < 19) {
      d.m = d.m * 10 + static_cast<uint64_t>(digit);
      ++d.kept;
    } else {
      d.overflow = true;
    }
  };
  const char *const whole = p;
  for (; p < end && is_digit(*p); ++p)
    gather(*p);
  d.whole_digits = static_cast<int>(p - whole);
  if (p == end)
    return true;
  if (*p != '.' || ++p == end)
    return false;
  const char *const point = p;
  for (; p < end && is_digit(*p); ++p)
    gather(*p);
  d.places = static_cast<int>(p - point);
  return p == end;
}

// What value_kind() makes of a plain decimal.
[[gnu::always_inline]] inline uint16_t plain_kind(const plain_decimal &d,
                                                 const decimal_reach &reach,
                                                 double &number) {
  uint16_t k = kind::real | kind::number;
  if (d.places == 0 && !d.overflow && d.m <= INT_MAX)
    k |= kind::integer;
  if (d.overflow || d.kept > reach.digits || d.places > reach.power)
    return k | kind::ask_number | kind::whole;
  if (d.kept <= 15 && d.places <= 4) {
    // m and its power of ten are exact doubles, and their quotient, rounded
    // once, is R's doubly rounded one: 5^4 < 2^11, so no such quotient
    // comes within half a long double's last place of a point halfway
    // between two doubles, where the second rounding could go the other
    // way. Dividing doubles is much the quicker.
    static constexpr double small_tens[] = {1, 10, 100, 1000, 10000};
    number = static_cast<double>(d.m) / small_tens[d.places];
  } else {
    long double x = static_cast<long double>(d.m);
    if (d.places > 0)
      x /= tens.p[d.places];
    number = static_cast<double>(x);
  }
  if (d.negative)
    number = -number;
  if (number == std::trunc(number) && std::fabs(number) <= INT_MAX)
    k |= kind::whole;
  return k;
}

// How a plain decimal is written, as written_form() says.
uint8_t plain_form(const plain_decimal &d) {
  // Without overflow m is all the digits' number, the zeros in front
  // adding nothing.
  if (d.overflow || d.m >= guessed_digits_below ||
      (d.whole_digits > 1 && d.zero_first) ||
      d.places > guessed_form::most_places)
    return guessed_form::kept;
  return static_cast<uint8_t>(d.places);
}

} // namespace

uint8_t written_form(const char *s, std::size_t n, uint16_t k) {
  using namespace guessed_form;
  const std::string_view v(s, n);
  if (k & (kind::blank | kind::na_text))
    return n == 0 ? empty : v == "NA" ? na : kept;
  if (k & kind::logical)
    return v == "TRUE"    ? true_word
           : v == "T"     ? true_letter
           : v == "FALSE" ? false_word
           : v == "F"     ? false_letter
                          : kept;
  const char *p = s;
  const char *const end = s + n;
  if (p < end && *p == '-')
    ++p;
  const char *const whole = p;
  uint64_t m = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    if (m >= guessed_digits_below)
      return kept;
  }
  if (p == whole || (p - whole > 1 && *whole == '0'))
    return kept;
  if (p == end)
    return 0;
  if (*p != '.')
    return kept;
  const char *const point = ++p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    if (m >= guessed_digits_below)
      return kept;
  }
  const std::ptrdiff_t places = p - point;
  if (p != end || places == 0 || places > most_places)
    return kept;
  return static_cast<uint8_t>(places);
}

uint16_t guessed_kind(const char *s, std::size_t n, const space_table &spaces,
                      const decimal_reach &reach, const type_spec &spec,
                      double &number, uint8_t &form) {
  plain_decimal d;
  if (read_plain(s, n, spaces, d) && !spec.is_na(s, n)) {
    form = plain_form(d);
    return plain_kind(d, reach, number);
  }
  const uint16_t k = value_kind(s, n, spaces, reach, spec, number);
  form = written_form(s, n, k);
  return k;
}

decimal_reach current_decimal_reach() {
  // The bits after the point that 1 + 2^-k keeps, in the arithmetic as it
  // runs here; volatile keeps the compiler from working it out itself.
  volatile long double one = 1, step = 1;
  int bits = 0;
  for (; bits < 128; ++bits) {
    step = step / 2;
    volatile long double sum = one + step;
    if (sum == one)
      break;
  }
  decimal_reach reach;
  if (bits >= 63 && LDBL_MANT_DIG >= 64) {
    reach.digits = 19;
    reach.power = 27;
  } else if (bits >= 52) {
    reach.digits = 15;
    reach.power = 22;
  }
  return reach;
}

#if (defined(__i386__) || defined(__x86_64__)) &&                             \
    (defined(__GNUC__) || defined(__clang__))
float_mode current_float_mode() {
  float_mode mode;
  __asm__ __volatile__("fnstcw %0" : "=m"(mode.x87));
  mode.known = true;
  return mode;
}

void use_float_mode(const float_mode &mode) {
  if (mode.known)
    __asm__ __volatile__("fldcw %0" : : "m"(mode.x87));
}
#else
float_mode current_float_mode() { return float_mode(); }
void use_float_mode(const float_mode &) {}
#endif

uint16_t value_kind(const char *s, std::size_t n, const space_table &spaces,
                    const decimal_reach &reach, const type_spec &spec,
                    double &number) {
  plain_decimal d;
  if (read_plain(s, n, spaces, d) && !spec.is_na(s, n))
    return plain_kind(d, reach, number);
  const auto space = [&spaces](char c) {
    return spaces[static_cast<unsigned char>(c)];
  };
  const char *const end = s + n;
  const char *p = s;
  while (p < end && space(*p))
    ++p;
  if (p == end)
    return kind::blank | na_like | (spec.is_na(s, n) ? kind::na_text : 0);
  const std::string_view text(s, n);
  if (spec.is_na(s, n))
    return kind::na_text | na_like;
  if (const uint16_t t = truth_of(text))
    return t;

  // R's numbers are written in ASCII (and its white space, which in some
  // locales has bytes beyond it); a text with any other byte is none, and
  // is never left for R, which may refuse it as no character at all.
  for (const char *q = p; q < end; ++q)
    if (static_cast<unsigned char>(*q) >= 0x80 && !space(*q))
      return 0;

  const bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  const char *last = end; // past the last byte that is no white space
  while (last > p && space(last[-1]))
    --last;
  const bool ends_in_i = last > p && (last[-1] == 'i' || last[-1] == 'I');

  if (p < end && is_letter(*p)) {
    // Only "NA", "NaN", "Inf" and "infinity", in some cases, make a number
    // of letters; a complex number may start with the last three.
    const std::string_view word(p, static_cast<std::size_t>(last - p));
    if (same_letters(word, "na") || same_letters(word, "nan") ||
        same_letters(word, "inf") || same_letters(word, "infinity") ||
        (ends_in_i && (same_letters(word.substr(0, 3), "nan") ||
                       same_letters(word.substr(0, 3), "inf"))))
      return for_r;
    return 0;
  }
  if (p == end || (!is_digit(*p) && *p != '.'))
    return 0;

  // A decimal: digits, a point, digits, and an exponent whose digits may be
  // left out ("1e" and "1e+" read as 1); at least one digit before it.
  const char *q = p;
  uint64_t m = 0; // of up to 19 digits, below 2^64
  int kept = 0;   // digits in m, from the first that is not 0
  bool m_overflow = false;
  const auto gather = [&](char c) {
    const int d = c - '0';
    if (kept == 0 && d == 0)
      return;
    if (kept < 19) {
      m = m * 10 + static_cast<uint64_t>(d);
      ++kept;
    } else {
      m_overflow = true;
    }
  };
  int digits = 0, after_point = 0;
  for (; q < end && is_digit(*q); ++q, ++digits)
    gather(*q);
  bool point = false;
  if (q < end && *q == '.') {
    point = true;
    for (++q; q < end && is_digit(*q); ++q, ++after_point)
      gather(*q);
  }
  bool exponent = false, exponent_overflow = false;
  long e10 = 0;
  if (digits + after_point > 0 && q < end && (*q == 'e' || *q == 'E')) {
    exponent = true;
    ++q;
    const bool down = q < end && *q == '-';
    if (q < end && (*q == '-' || *q == '+'))
      ++q;
    for (; q < end && is_digit(*q); ++q) {
      if (e10 < 100000)
        e10 = e10 * 10 + (*q - '0');
      else
        exponent_overflow = true;
    }
    if (down)
      e10 = -e10;
  }
  const char *digits_end = q;
  while (q < end && space(*q))
    ++q;
  if (q != end && digits == 4 && !point && !exponent && p == s)
    if (const uint16_t d = date_kind(s, n, reach, number))
      return d;
  if (digits + after_point == 0 || q != end) {
    const bool hex = p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    return hex || ends_in_i ? for_r : 0;
  }

  uint16_t k = kind::real | kind::number;
  // R's integers are read as strtol() reads them: no point, no exponent,
  // nothing after the digits, and never its NA, -2147483648.
  if (!point && !exponent && digits_end == end && !m_overflow && m <= INT_MAX)
    k |= kind::integer;
  const long scale = e10 - after_point;
  if (m_overflow || kept > reach.digits || exponent_overflow ||
      scale > reach.power || scale < -reach.power)
    return k | kind::ask_number | kind::whole;
  long double x = static_cast<long double>(m);
  if (scale < 0)
    x /= tens.p[-scale];
  else if (scale > 0)
    x *= tens.p[scale];
  number = static_cast<double>(x);
  if (negative)
    number = -number;
  if (number == std::trunc(number) && std::fabs(number) <= INT_MAX)
    k |= kind::whole;
  return k;
}

} // namespace quarnex
