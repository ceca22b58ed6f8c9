#include "value_kinds.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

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
constexpr uint16_t for_r = kind::ask_kind | (kind::reads & ~kind::truth);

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

} // namespace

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
                    const decimal_reach &reach, double &number) {
  const auto space = [&spaces](char c) {
    return spaces[static_cast<unsigned char>(c)];
  };
  const char *const end = s + n;
  const char *p = s;
  while (p < end && space(*p))
    ++p;
  if (p == end)
    return kind::blank | na_like;
  const std::string_view text(s, n);
  if (text == "NA")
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
