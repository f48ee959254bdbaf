/*
 * Narrows a buffer to 2 MiB boundaries for madvise, whose result is ignored.
 */
#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

void advise_huge_pages(const void* start, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  // The start rounds up and the end down: 3 to 9 MiB becomes 4 to 8 MiB.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
