#include "base/kept_blocks.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ha {
namespace {

// In front of the memory handed out: how much there is.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) Header {
  size_t size;
};

struct Kept {
  Header* region;
  std::chrono::steady_clock::time_point since;
};

struct Pool {
  std::mutex mutex;
  std::vector<Kept> regions;
  size_t bytes = 0;
};
// Never destroyed: a list freed by another static's destructor at exit still finds it, and
// what it keeps stays reachable (a leak checker run at exit sees it held, not lost).
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void* takeKeptMemory(size_t n) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    // The smallest that fits, so that a large region is left for a large request.
    auto best = p.regions.end();
    for (auto k = p.regions.begin(); k != p.regions.end(); ++k)
      if (k->region->size >= n && k->region->size / 2 <= n && (best == p.regions.end() || k->region->size < best->region->size))
        best = k;
    if (best != p.regions.end()) {
      Header* region = best->region;
      p.bytes -= region->size;
      p.regions.erase(best);
      return region + 1;
    }
  }
  auto* region = static_cast<Header*>(::operator new(sizeof(Header) + n));
  region->size = n;
  return region + 1;
}

void keepMemory(void* memory) {
  if (!memory) return;
  Header* region = static_cast<Header*>(memory) - 1;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.bytes + region->size <= kMostKeptBytes) {
      p.bytes += region->size;
      p.regions.push_back({region, std::chrono::steady_clock::now()});
      return;
    }
  }
  ::operator delete(region);
}

void releaseKeptMemory(std::chrono::steady_clock::duration keptFor) {
  std::vector<Header*> freed;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(p.regions, [&](const Kept& k) {
      if (now - k.since < keptFor) return false;
      p.bytes -= k.region->size;
      freed.push_back(k.region);
      return true;
    });
  }
  for (Header* region : freed) ::operator delete(region);  // with no lock held
}

size_t keptBytes() {
  std::lock_guard lock(pool().mutex);
  return pool().bytes;
}

}  // namespace ha
