/*
 * Checks how cell texts become numbers, kinds and written forms. Tables of texts with known
 * answers cover the edge cases, and texts from fixed-seed generators are compared with strtod or
 * with a second way of reading the same text. Most tests go through kind_of(), which supplies the
 * space table and decimal reach; the last two also call guessed_kind() and hold its form against
 * written_form(). Where a kind has an asks bit, the generated tests leave the number out of the
 * comparison.
 */
#include "check.h"

#include "batch_parse.h"
#include "value_kinds.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace quarnex;

namespace {

// One entry for each byte value. Counting in int keeps the argument of isspace() from going
// negative, which a plain char above 127 could do and which is undefined.
space_table c_spaces() {
  space_table t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = std::isspace(c) != 0;
  return t;
}

// The tables are built on the first call and shared by all later ones. x is cleared first, so a
// number left from an earlier text can't pass for this one's.
uint16_t kind_of(const std::string &s, double &x, const type_spec &spec = {}) {
  static const space_table spaces = c_spaces();
  static const decimal_reach reach = current_decimal_reach();
  x = 0;
  return value_kind(s.data(), s.size(), spaces, reach, spec, x);
}

// True only if all the given bits are set, so asking for no bits is true for every kind; the rows
// below with a set of 0 depend on that.
bool has(uint16_t k, uint16_t bits) { return (k & bits) == bits; }

} // namespace

TEST_CASE(parse_id_reads_as_atoi_and_saturates) {
  struct id_case {
    const char *text;
    int value;
    bool whole;
  };
  const std::vector<id_case> cases = {
      {"42", 42, true},
      {"  42 \n", 42, true},
      {"\t\v\f\r5", 5, true},
      {"+7", 7, true},
      {"-13", -13, true},
      {"000000000000042", 42, true},
      {"2147483647", INT_MAX, true},
      {"-2147483647", -INT_MAX, true},
      {"12abc", 12, false},
      {"4.5", 4, false},
      {"1 2", 1, false},
      {"0x10", 0, false},
      {"abc", 0, false},
      {"-", 0, false},
      {"+", 0, false},
      {" - 5", 0, false},
      {"", 0, true},
      {"   ", 0, true},
      // atoi leaves these undefined; they saturate, short of R's NA.
      {"2147483648", INT_MAX, false},
      {"-2147483648", -INT_MAX, false},
      {"99999999999999999999", INT_MAX, false},
      {"-99999999999999999999", -INT_MAX, false},
      {"21474836470000", INT_MAX, false},
  };
  for (const id_case &c : cases) {
    // Starts as the opposite of the expected answer, so a parse_id() that never writes it fails
    // the check.
    bool whole = !c.whole;
    const int value = parse_id(c.text, std::strlen(c.text), whole);
    CHECK_EQ_IN(value, c.value, '"' << c.text << '"');
    CHECK_EQ_IN(whole, c.whole, '"' << c.text << '"');
    // atoi() is defined only for values that fit an int, so it is consulted only there. INT_MIN is
    // left out as well: "-2147483648" fits an int, but parse_id() must give -INT_MAX for it.
    const long long wide = std::strtoll(c.text, nullptr, 10);
    if (wide > INT_MIN && wide <= INT_MAX)
      CHECK_EQ_IN(value, std::atoi(c.text), '"' << c.text << '"');
  }
  // The bytes after the text are not read.
  bool whole = false;
  // The length bounds the text: 3 of the 6 bytes give 123, and whole is true although more digits
  // follow.
  CHECK_EQ(parse_id("123456", 3, whole), 123);
  CHECK(whole);
}

TEST_CASE(decimals_read_as_strtod_reads_them) {
  struct number_case {
    const char *text;
    bool integer; // type.convert() makes it an integer
    bool whole;   // a whole number within R's integers
  };
  // The two flags differ where the value is whole but the spelling rules out an integer: "42 ",
  // "5.", "1E5" and "1e" are whole only. "1e10" is neither, being beyond INT_MAX.
  const std::vector<number_case> cases = {
      {"42", true, true},
      {" 42", true, true},
      {"42 ", false, true},
      {"-17", true, true},
      {"+3", true, true},
      {"007", true, true},
      {"2147483647", true, true},
      {"2147483648", false, false},
      {"-2147483648", false, false},
      {"1.5", false, false},
      {"-0.25", false, false},
      {"3.14159", false, false},
      {".5", false, false},
      {"5.", false, true},
      {"1e10", false, false},
      {"1E5", false, true},
      {"2.5e-3", false, false},
      {"1e", false, true},
      {"1e+", false, true},
      {"-0", true, true},
      {"0.1", false, false},
      {"12345.678", false, false},
      {"0.000001234", false, false},
      {"123456789012345", false, false},
      {"98765.4321e-2", false, false},
  };
  for (const number_case &c : cases) {
    double x;
    const uint16_t k = kind_of(c.text, x);
    const std::string where = std::string("\"") + c.text + '"';
    CHECK_EQ_IN(has(k, kind::real | kind::number), true, where);
    // None of these texts may be left for R, so x must hold the final number for the comparisons
    // that follow.
    CHECK_EQ_IN((k & kind::asks) == 0, true, where);
    CHECK_EQ_IN(has(k, kind::integer), c.integer, where);
    CHECK_EQ_IN(has(k, kind::whole), c.whole, where);
    CHECK_EQ_IN(x, std::strtod(c.text, nullptr), where);
    // -0.0 == 0.0 holds, so the equality above can't see a lost sign; "-0" needs this check.
    CHECK_EQ_IN(std::signbit(x), std::signbit(std::strtod(c.text, nullptr)),
                where);
  }
}

// R scales the digits in long double and rounds twice, which strtod does
// not: where the two differ, the engine gives R's double. Random decimals
// land within a unit in the last place of strtod's, most on it.
TEST_CASE(decimals_round_as_r_does_near_strtod) {
  const decimal_reach reach = current_decimal_reach();
  // The example depends on how long double rounds, so it runs only with a reach of 19 digits.
  // 6989.28e23 is 698928 times 1e21: the product is rounded once to long double and again by the
  // cast, and ends on another double than strtod's.
  if (reach.digits == 19) {
    double x;
    kind_of("6989.28e23", x);
    CHECK_EQ(x, static_cast<double>(698928.0L * 1e21L));
    CHECK(x != std::strtod("6989.28e23", nullptr));
  }
  uint64_t state = 12345;
  int exact = 0, cases = 0;
  for (int i = 0; i < 20000; ++i) {
    // The seed is fixed, so a failing text comes up again on every run. Unsigned arithmetic wraps
    // by definition, and the shifts pass over the lowest bits, which repeat soonest in such a
    // generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t digits = (state >> 11) % 1000000000000ULL;
    const int point = static_cast<int>((state >> 3) % 13);
    const int exponent = static_cast<int>((state >> 7) % 21) - 10;
    std::string text = std::to_string(digits);
    // Digits 123456 with point 2 and exponent -3 become "1234.56e-3". A point of 0 leaves a
    // trailing ".", and one at or beyond the length leaves the digits whole.
    if (point < static_cast<int>(text.size()))
      text.insert(text.size() - static_cast<std::size_t>(point), ".");
    text += "e" + std::to_string(exponent);
    double x;
    const uint16_t k = kind_of(text, x);
    if (k & kind::asks)
      continue;
    ++cases;
    const double want = std::strtod(text.c_str(), nullptr);
    exact += x == want;
    // nextafter() steps one double from want towards x, so it equals x only when the two are
    // neighbours.
    CHECK_EQ_IN(x == want || std::nextafter(want, x) == x, true, text);
  }
  // Texts left for R are skipped, so this makes sure that enough remain for the share below to
  // mean something.
  CHECK(cases > 10000);
  CHECK(exact > cases * 99 / 100);
}

TEST_CASE(values_left_for_r_and_values_that_are_no_number) {
  struct kind_case {
    const char *text;
    uint16_t set, clear;
  };
  const uint16_t numeric = kind::integer | kind::real | kind::number;
  // Bits named in neither column are left open: "T" must be logical and true, but its row says
  // nothing of kind::truth.
  const std::vector<kind_case> cases = {
      {"0x1A", kind::ask_kind, 0},
      {"Inf", kind::ask_kind, kind::truth},
      {"-infinity", kind::ask_kind, kind::truth},
      {"NaN", kind::ask_kind, 0},
      {"1+2i", kind::ask_kind, 0},
      {"12345678901234567890123", kind::ask_number | kind::real, 0},
      {"1.7976931348623157e308", kind::ask_number | kind::real, 0},
      {"1e-300", kind::ask_number, 0},
      {"abc", 0, numeric | kind::asks},
      {"1,5", 0, numeric | kind::asks},
      {"1.2.3", 0, numeric | kind::asks},
      {"--1", 0, numeric | kind::asks},
      {"1e5x", 0, numeric | kind::asks},
      {"\xC3\xA9", 0, numeric | kind::asks},
      {"TRUE", kind::logical | kind::truth | kind::is_true, kind::real},
      {"T", kind::logical | kind::is_true, 0},
      {"FALSE", kind::logical | kind::truth, kind::is_true},
      {"true", kind::truth | kind::is_true, kind::logical},
      {"False", kind::truth, kind::logical | kind::is_true},
      {"yes", 0, kind::truth | kind::logical},
      {"NA", kind::na_text | kind::reads, kind::blank},
      {"", kind::na_text | kind::blank, 0},
      {"  ", kind::blank | kind::reads, kind::na_text},
      {"2024-01-15", kind::date, kind::real},
  };
  for (const kind_case &c : cases) {
    double x;
    const uint16_t k = kind_of(c.text, x);
    CHECK_EQ_IN(has(k, c.set), true, '"' << c.text << "\" kind " << k);
    CHECK_EQ_IN((k & c.clear) == 0, true, '"' << c.text << "\" kind " << k);
  }
  double day;
  kind_of("2024-01-15", day);
  // Dates are read as days since 1970-01-01: 2024-01-01 is day 19723, and 14 more make 19737.
  CHECK_EQ(day, 19737.0);
}

TEST_CASE(na_strings_are_the_texts_given_byte_for_byte) {
  type_spec spec;
  spec.na = {"-", "n/a"};
  double x;
  CHECK(has(kind_of("-", x, spec), kind::na_text));
  CHECK(has(kind_of("n/a", x, spec), kind::na_text));
  CHECK(!has(kind_of("N/A", x, spec), kind::na_text));
  CHECK(!has(kind_of(" n/a", x, spec), kind::na_text));
  // "NA" is no longer one of them: only R can say what type.convert()
  // makes of it then.
  CHECK(!has(kind_of("NA", x, spec), kind::na_text));
  CHECK(has(kind_of("NA", x, spec), kind::ask_kind));
  CHECK(!has(kind_of("", x, spec), kind::na_text));
  CHECK(has(kind_of("", x, spec), kind::blank));
  // A missing text must match in full: "-" is on the list, yet "-1" is still an integer.
  CHECK(has(kind_of("-1", x, spec), kind::integer));
  CHECK(spec.is_na("-", 1));
  CHECK(!spec.is_na("-1", 1 + 1));
}

// Plain decimals are read by a pass of their own; the same text with an
// exponent of 0 takes the general reading, which must give the same number
// bit for bit and the same kinds, but for "integer", which no exponent
// keeps.
TEST_CASE(plain_decimals_read_as_with_an_exponent) {
  static const space_table spaces = c_spaces();
  const type_spec spec;
  uint64_t state = 99;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  };
  // Values at the edges: INT_MAX and one past it, 2^50 and one below it, the largest number of 19
  // digits and the smallest of 20, and more places or digits than a double holds.
  std::vector<std::string> texts = {"0", "-0", "0.0", "00", "007.50",
                                    "2147483647", "2147483648", "-2147483647",
                                    "1125899906842623", "1125899906842624",
                                    "9999999999999999999", "10000000000000000000",
                                    "0.00000000000000000000000001",
                                    "123456789012345678901234567890.5"};
  // Most with few places, where the number is read in doubles.
  for (int i = 0; i < 100000; ++i) {
    std::string text = next() % 4 == 0 ? "-" : "";
    // One text in five may get up to two leading zeros, which must change neither the number nor
    // its kinds.
    const int zeros = next() % 5 == 0 ? static_cast<int>(next() % 3) : 0;
    text.append(static_cast<std::size_t>(zeros), '0');
    const int digits = 1 + static_cast<int>(next() % 22);
    for (int j = 0; j < digits; ++j)
      text.push_back(static_cast<char>('0' + next() % 10));
    // Every fourth text draws from -8 to 21 places, the others from 0 to 4. A point goes in only
    // with a digit left before it: "123" with 2 places becomes "1.23", with 3 it stays "123".
    const int places = i % 4 == 0 ? static_cast<int>(next() % 30) - 8
                                  : static_cast<int>(next() % 5);
    if (places > 0 && places < digits)
      text.insert(text.size() - static_cast<std::size_t>(places), ".");
    texts.push_back(text);
  }
  for (const std::string &text : texts) {
    double x = -1, y = -1;
    const uint16_t k = kind_of(text, x);
    const uint16_t general = kind_of(text + "e0", y);
    // The integer bit is masked on both sides because "e0" takes it away; it is checked on its own
    // further down.
    CHECK_EQ_IN(k & ~kind::integer, general & ~kind::integer, text);
    if (!(k & kind::asks)) {
      // Comparing the bytes tells -0 from 0, which == would not.
      uint64_t a, b;
      std::memcpy(&a, &x, sizeof a);
      std::memcpy(&b, &y, sizeof b);
      CHECK_EQ_IN(a, b, text);
    }
    const bool point = text.find('.') != std::string::npos;
    // Without a point, the value alone decides: "2147483647" is an integer and "2147483648" is
    // not, while leading zeros do no harm.
    CHECK_EQ_IN(has(k, kind::integer),
                !point && std::strtod(text.c_str(), nullptr) <= INT_MAX &&
                    std::strtod(text.c_str(), nullptr) >= -INT_MAX,
                text);
    double z = -1;
    uint8_t form = 0;
    // guessed_kind() must agree with value_kind() on the kind, and the form it gives must be the
    // one written_form() works out afterwards from the text and that kind.
    const uint16_t guessed = guessed_kind(text.data(), text.size(), spaces,
                                          current_decimal_reach(), spec, z,
                                          form);
    CHECK_EQ_IN(guessed, k, text);
    CHECK_EQ_IN(form, written_form(text.data(), text.size(), k), text);
  }
}

TEST_CASE(guessed_cells_say_how_their_text_is_written) {
  static const space_table spaces = c_spaces();
  struct form_case {
    const char *text;
    int form;
  };
  using namespace guessed_form;
  // A number's form is its count of decimal places, as 2 for "397.14", or kept where the spelling
  // has something extra or lacks a digit, as in "007", "+5" or ".5". Limits show in pairs: 17
  // places count but 18 are kept, and digits reaching 1125899906842624 are kept, with a point
  // among them or not.
  const std::vector<form_case> cases = {
      {"397.14", 2},
      {"-0.5", 1},
      {"42", 0},
      {"-0", 0},
      {"0.000", 3},
      {"0.00000000000000001", 17},
      {"0.000000000000000001", kept},
      {"1125899906842623", 0},
      {"1125899906842624", kept},
      {"11258999068.42624", kept},
      {"007", kept},
      {"00.5", kept},
      {"0.5", 1},
      {"5.", kept},
      {".5", kept},
      {"+5", kept},
      {" 5", kept},
      {"5 ", kept},
      {"1e5", kept},
      {"", empty},
      {"NA", na},
      {"  ", kept},
      {"TRUE", true_word},
      {"T", true_letter},
      {"FALSE", false_word},
      {"F", false_letter},
  };
  const type_spec spec;
  for (const form_case &c : cases) {
    double x = 0;
    uint8_t form = 0;
    const std::size_t n = std::strlen(c.text);
    const uint16_t k = guessed_kind(c.text, n, spaces, current_decimal_reach(),
                                    spec, x, form);
    CHECK_EQ_IN(static_cast<int>(form), c.form, '"' << c.text << '"');
    CHECK_EQ_IN(static_cast<int>(written_form(c.text, n, k)), c.form,
                '"' << c.text << '"');
  }
  // A text given as missing is no number, however it is written.
  type_spec zero_missing;
  zero_missing.na = {"0"};
  double x = 1;
  uint8_t form = 0;
  const uint16_t k = guessed_kind("0", 1, spaces, current_decimal_reach(),
                                  zero_missing, x, form);
  CHECK(has(k, kind::na_text));
  // The form is kept, not na, which the table above expects for the text "NA".
  CHECK_EQ(static_cast<int>(form), static_cast<int>(kept));
}
