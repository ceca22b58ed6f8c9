/*
 * Opens files, moves within them and queries the system's encoding and processors, with a Windows
 * or a POSIX body picked by the preprocessor. The functions share no state, and failures to open
 * or seek come back as nullptr or false.
 */
#include "platform.h"

#include <climits>

#if defined(_WIN32)
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bitset>
#include <vector>
#else
#include <langinfo.h>
#include <sys/types.h>

#include <cctype>
#endif

namespace quarnex {

std::FILE *open_to_read(const std::string &path) {
#if defined(_WIN32)
  if (path.size() > static_cast<std::size_t>(INT_MAX))
    return nullptr;
  const int length = static_cast<int>(path.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                        path.data(), length, nullptr, 0);
  // Zero means bytes that are not valid UTF-8, or an empty path.
  if (units <= 0)
    return nullptr;
  // Given an explicit length, the conversion writes no terminator; the extra element stays zero
  // and ends the name.
  std::vector<wchar_t> wide(static_cast<std::size_t>(units) + 1, L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length,
                          wide.data(), units) != units)
    return nullptr;
  return _wfopen(wide.data(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

bool seek_to(std::FILE *file, uint64_t offset) {
#if defined(_WIN32)
  if (offset > static_cast<uint64_t>(LLONG_MAX))
    return false;
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  const off_t to = static_cast<off_t>(offset);
  // With a 32-bit off_t, 3221225472 turns negative and 4294967296 becomes 0; comparing back
  // catches the second.
  if (to < 0 || static_cast<uint64_t>(to) != offset)
    return false;
  return fseeko(file, to, SEEK_SET) == 0;
#endif
}

bool native_encoding_is_utf8() {
#if defined(_WIN32)
  return GetACP() == CP_UTF8;
#else
  // "UTF-8", or "utf8" as some systems spell it.
  const char *c = nl_langinfo(CODESET);
  if (!c)
    return false;
  // Hyphens advance only `c`, so "UTF-8" matches; a codeset that ends early fails on its zero
  // byte, before `c` can pass it.
  for (const char *want = "utf8"; *want; ++c) {
    if (*c == '-')
      continue;
    if (std::tolower(static_cast<unsigned char>(*c)) != *want++)
      return false;
  }
  return *c == '\0';
#endif
}

#if defined(_WIN32)
long windows_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
      process != 0)
    return static_cast<long>(
        std::bitset<sizeof(DWORD_PTR) * CHAR_BIT>(process).count());
  return static_cast<long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}
#endif

} // namespace quarnex
