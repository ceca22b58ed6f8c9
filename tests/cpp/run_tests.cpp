/*
 * Keeps the tests and the count of failures, and runs the tests in list order; fail() only counts
 * and prints, and an exception ends its own test alone.
 */
#include "check.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace quarnex {
namespace testing {

namespace {
int failures = 0;
}

// Built on the first call, so static initialisers elsewhere can use it in any order.
std::vector<test_case> &registry() {
  static std::vector<test_case> all;
  return all;
}

void fail(const char *file, int line, const std::string &what) {
  ++failures;
  std::fprintf(stderr, "%s:%d: failed: %s\n", file, line, what.c_str());
}

} // namespace testing
} // namespace quarnex

// Runs every test, or those whose names contain the first argument.
int main(int argc, char **argv) {
  using namespace quarnex::testing;
  const char *only = argc > 1 ? argv[1] : nullptr;
  int run = 0;
  for (const test_case &t : registry()) {
    if (only && !std::strstr(t.name, only))
      continue;
    ++run;
    const int before = failures;
    try {
      t.run();
    } catch (const std::exception &e) {
      fail(t.name, 0, std::string("threw ") + e.what());
    } catch (...) {
      fail(t.name, 0, "threw something other than an exception");
    }
    std::printf("%-50s %s\n", t.name, failures == before ? "ok" : "FAILED");
  }
  std::printf("%d tests, %d failed checks\n", run, failures);
  // A filter that matches no test also exits with 1.
  return failures == 0 && run > 0 ? 0 : 1;
}
