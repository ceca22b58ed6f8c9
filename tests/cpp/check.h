#ifndef QUARNEX_TESTS_CHECK_H
#define QUARNEX_TESTS_CHECK_H

// A few macros and a registry, enough to run the core's tests without a
// framework: a failed check reports where and what, and the run goes on to
// the next check so that one fault shows all it breaks.

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quarnex {
namespace testing {

struct test_case {
  const char *name;
  void (*run)();
};

std::vector<test_case> &registry();
void fail(const char *file, int line, const std::string &what);

struct registrar {
  registrar(const char *name, void (*run)()) {
    registry().push_back({name, run});
  }
};

template <class T>
std::ostream &operator<<(std::ostream &out, const std::vector<T> &v) {
  out << '{';
  for (std::size_t i = 0; i < v.size(); ++i)
    out << (i ? " " : "") << v[i];
  return out << '}';
}

template <class A, class B>
std::string unequal(const char *a_text, const char *b_text, const A &a,
                    const B &b) {
  std::ostringstream out;
  out << a_text << " == " << b_text << "\n    left:  " << a
      << "\n    right: " << b;
  return out.str();
}

} // namespace testing
} // namespace quarnex

#define TEST_CASE(name)                                                        \
  static void name();                                                          \
  static const quarnex::testing::registrar name##_registrar(#name, name);      \
  static void name()

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond))                                                               \
      quarnex::testing::fail(__FILE__, __LINE__, #cond);                       \
  } while (0)

// `context` is streamed into the report, to name the case of a table.
#define CHECK_EQ_IN(a, b, context)                                             \
  do {                                                                         \
    const auto &check_a_ = (a);                                                \
    const auto &check_b_ = (b);                                                \
    if (!(check_a_ == check_b_)) {                                             \
      std::ostringstream check_context_;                                       \
      check_context_ << context << ": ";                                       \
      quarnex::testing::fail(                                                  \
          __FILE__, __LINE__,                                                  \
          check_context_.str() +                                               \
              quarnex::testing::unequal(#a, #b, check_a_, check_b_));          \
    }                                                                          \
  } while (0)

#define CHECK_EQ(a, b) CHECK_EQ_IN(a, b, "")

#endif
