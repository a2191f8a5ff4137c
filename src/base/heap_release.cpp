/*
 * Returns unused heap pages to the kernel through glibc's malloc_trim.
 */
#include "base/heap_release.h"

#include <malloc.h>

namespace ha {

void releaseFreeHeapPages(size_t keptAtEnd) { ::malloc_trim(keptAtEnd); }

}  // namespace ha
