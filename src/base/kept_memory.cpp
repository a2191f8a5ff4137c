#include "base/kept_memory.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/large_buffers.h"

namespace ha {
namespace {

// A region is the storage of a buffer: its capacity is the region's size.
static_assert(kLargestKeptRegion <= kMostKeptBytes, "every kept region fits once the others are pushed out");

struct Kept {
  Bytes region;
  std::chrono::steady_clock::time_point since;
};

struct Pool {
  std::mutex mutex;
  std::vector<Kept> regions;  // in the order they were kept: the longest kept first
  size_t bytes = 0;
};
// Never destroyed: see the header.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Bytes a buffer of `n` bytes made from this region would clear: growing a buffer past the
// size it was given back with writes zeros (a region given back as raw memory has none).
size_t clearedFor(const Bytes& region, size_t n) { return n > region.size() ? n - region.size() : 0; }

// A kept region of `n` to 2 `n` bytes, taken out of the pool: of those, the one a buffer of
// `asBuffer` bytes would clear least of, then the smallest.
std::optional<Bytes> takeRegion(size_t n, size_t asBuffer = 0) {
  if (n < kKeptMemoryFrom || n > kLargestKeptRegion) return std::nullopt;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto best = p.regions.end();
  auto better = [&](const Bytes& a, const Bytes& b) {
    const size_t ca = clearedFor(a, asBuffer), cb = clearedFor(b, asBuffer);
    return ca != cb ? ca < cb : a.capacity() < b.capacity();
  };
  for (auto k = p.regions.begin(); k != p.regions.end(); ++k) {
    const size_t size = k->region.capacity();
    if (size >= n && size / 2 <= n && (best == p.regions.end() || better(k->region, best->region))) best = k;
  }
  if (best == p.regions.end()) return std::nullopt;
  Bytes taken = std::move(best->region);
  p.bytes -= taken.capacity();
  p.regions.erase(best);
  return taken;
}

// The buffer parked in the header of raw memory handed out.
Bytes* parkedOwner(void* memory) {
  return std::launder(reinterpret_cast<Bytes*>(static_cast<uint8_t*>(memory) - kRawRegionHeader));
}

}  // namespace

bool isKeptCapacity(size_t capacity) { return capacity >= kKeptMemoryFrom && capacity <= kLargestKeptRegion; }

void keepBuffer(Bytes&& bytes) {
  if (!isKeptCapacity(bytes.capacity())) return;
  std::vector<Kept> pushedOut;  // freed with no lock held
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  const size_t size = bytes.capacity();
  size_t out = 0;
  while (p.bytes + size > kMostKeptBytes) {
    p.bytes -= p.regions[out].region.capacity();
    ++out;
  }
  pushedOut.assign(std::make_move_iterator(p.regions.begin()), std::make_move_iterator(p.regions.begin() + ptrdiff_t(out)));
  p.regions.erase(p.regions.begin(), p.regions.begin() + ptrdiff_t(out));
  p.regions.push_back({std::move(bytes), std::chrono::steady_clock::now()});
  p.bytes += size;
}

std::optional<Bytes> takeKeptBuffer(size_t n) {
  auto taken = takeRegion(n, n);
  if (taken) taken->resize(n);
  return taken;
}

std::optional<Bytes> takeKeptRoom(size_t n) {
  auto taken = takeRegion(n);
  if (taken) taken->clear();
  return taken;
}

void* takeKeptMemory(size_t n) {
  const size_t alignment = n >= kKeptAlignmentRoom ? kKeptAlignmentRoom : 0;
  const size_t size = kRawRegionHeader + n + alignment;
  Bytes region = takeRegion(size).value_or(Bytes());
  if (region.capacity() < size) reserveLarge(region, size);  // fresh: nothing touched
  uintptr_t memory = reinterpret_cast<uintptr_t>(region.data()) + kRawRegionHeader;
  if (alignment) memory = (memory + alignment - 1) & ~uintptr_t(alignment - 1);
  // The buffer moves into the bytes just before the memory, where keepMemory finds it.
  auto* start = reinterpret_cast<uint8_t*>(memory - kRawRegionHeader);
  ::new (static_cast<void*>(start)) Bytes(std::move(region));
  return start + kRawRegionHeader;
}

void keepMemory(void* memory) {
  if (!memory) return;
  Bytes* owner = parkedOwner(memory);
  Bytes region = std::move(*owner);
  std::destroy_at(owner);  // empty now: frees nothing
  keepBuffer(std::move(region));
}

void releaseKeptMemory(std::chrono::steady_clock::duration keptFor) {
  std::vector<Bytes> freed;  // with no lock held
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(p.regions, [&](Kept& k) {
      if (now - k.since < keptFor) return false;
      p.bytes -= k.region.capacity();
      freed.push_back(std::move(k.region));
      return true;
    });
  }
}

size_t keptBytes() {
  std::lock_guard lock(pool().mutex);
  return pool().bytes;
}

}  // namespace ha
