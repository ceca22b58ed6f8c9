#ifndef QUARNEX_BIG_PAGES_H
#define QUARNEX_BIG_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// The large buffers of a call (the joined text, the parser's node pool, the
// expanded key columns) are fresh memory written once, front to back. In 4
// KiB pages, the page faults of that first write cost more than the writing.
// On Linux, transparent huge pages map 2 MiB per fault; asking for them is
// advice only, which the kernel may ignore, and changes nothing but speed.
constexpr std::size_t big_page = std::size_t(2) << 20;

inline void advise_big_pages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t from =
      (reinterpret_cast<std::uintptr_t>(data) + big_page - 1) & ~(big_page - 1);
  const std::uintptr_t to =
      (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(big_page - 1);
  if (to > from)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

#endif
