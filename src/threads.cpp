#include "threads.h"

#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace quarnex {

namespace {

// The cores parallel::detectCores() counts (the online processors), fewer
// when the process may run only on some of them. Linux gives the affinity
// mask only for processors that are up, so the mask alone answers there:
// the count of online processors costs a read of /sys (10 us, against
// 0.6 us for the mask), which every call would pay.
int count_cores() {
  long n = 0;
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    n = CPU_COUNT(&allowed);
#endif
#if defined(_WIN32)
  n = windows_cores();
#endif
#if defined(_SC_NPROCESSORS_ONLN)
  if (n < 1)
    n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
  if (n < 1)
    n = static_cast<long>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, most_threads));
}

bool env_says_limit_cores() {
  const char *value = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (!value || !*value)
    return false;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return v != "false";
}

int default_threads() {
  int n = count_cores();
  if (env_says_limit_cores())
    n = std::min(n, 2);
  if (const char *limit = std::getenv("OMP_THREAD_LIMIT")) {
    char *end = nullptr;
    const long cap = std::strtol(limit, &end, 10);
    if (end != limit && *end == '\0' && cap >= 1)
      n = static_cast<int>(std::min<long>(n, cap));
  }
  return n;
}

} // namespace

int default_thread_count() { return default_threads(); }

} // namespace quarnex
