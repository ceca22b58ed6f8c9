#ifndef QUARNEX_PLATFORM_H
#define QUARNEX_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace quarnex {

// The few calls whose form differs between operating systems. They are kept
// apart from R's headers, which define some of the names <windows.h> does.

// Opens a file to read its bytes, or returns nullptr. The path is UTF-8 on
// Windows, whose C library takes a narrow path in the ANSI code page, so
// the file is opened by its UTF-16 name there; elsewhere the path is in
// the native encoding, as the system's own calls take it.
std::FILE *open_to_read(const std::string &path);

// Moves to byte `offset`, which may lie beyond 2 GB: fseek() takes a long,
// and a long has 32 bits on Windows.
bool seek_to(std::FILE *file, uint64_t offset);

// Whether R's native encoding, that of the C library's locale, is UTF-8.
bool native_encoding_is_utf8();

#if defined(_WIN32)
// The processors the process may run on: those of its affinity mask, or
// every active processor when its threads span several processor groups,
// where Windows gives no mask. 0 when the system does not say.
long windows_cores();
#endif

} // namespace quarnex

#endif
