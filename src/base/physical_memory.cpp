/*
 * Derives a memory budget from the page count and page size that sysconf reports.
 */
#include "base/physical_memory.h"

#include <unistd.h>

#include <algorithm>

namespace ha {

uint64_t eighthOfPhysicalMemory() {
  constexpr uint64_t kSmallest = uint64_t(64) << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which the casts below would turn into a huge number.
  if (pages <= 0 || pageSize <= 0) return kSmallest;
  return std::max(kSmallest, uint64_t(pages) * uint64_t(pageSize) / 8);
}

}  // namespace ha
