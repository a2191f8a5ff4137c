#include "base/large_buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace ha {

namespace {

// The whole `unit`-aligned units inside [p, p + n), or nothing.
bool alignedInterior(void* p, size_t n, uintptr_t unit, uintptr_t& begin, uintptr_t& end) {
  begin = (reinterpret_cast<uintptr_t>(p) + unit - 1) & ~(unit - 1);
  end = (reinterpret_cast<uintptr_t>(p) + n) & ~(unit - 1);
  return end > begin;
}

// Populates the whole pages inside [p, p + n) in one call (advice, like the rest).
void populate(void* p, size_t n) {
  uintptr_t begin = 0, end = 0;
  if (alignedInterior(p, n, uintptr_t(4096), begin, end))
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

struct KeptBuffer {
  Bytes bytes;
  std::chrono::steady_clock::time_point since;
};

struct RecycledBuffers {
  std::mutex mutex;
  std::vector<KeptBuffer> kept;
};

RecycledBuffers& recycled() {
  static auto* buffers = new RecycledBuffers;  // never destroyed: values may outlive statics
  return *buffers;
}

// The kept buffer that fits `n` bytes best, as it was kept.
std::optional<Bytes> takeKeptBuffer(size_t n) {
  if (n < kLargeBufferSize) return std::nullopt;
  auto& r = recycled();
  std::lock_guard<std::mutex> g(r.mutex);
  auto best = r.kept.end();
  for (auto it = r.kept.begin(); it != r.kept.end(); ++it) {
    const size_t room = it->bytes.capacity();
    if (room >= n && room / 2 <= n && (best == r.kept.end() || room < best->bytes.capacity())) best = it;
  }
  if (best == r.kept.end()) return std::nullopt;
  Bytes taken = std::move(best->bytes);
  r.kept.erase(best);
  return taken;
}

}  // namespace

// Advice only, here and below: a kernel that refuses it leaves the memory as it was.
void adviseHugePages(void* p, size_t n) {
  uintptr_t begin = 0, end = 0;
  if (n >= kLargeBufferSize && alignedInterior(p, n, uintptr_t(2) << 20, begin, end))
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prepareLargeMemory(void* p, size_t n) {
  if (n < kLargeBufferSize) return;
  adviseHugePages(p, n);
  populate(p, n);
}

void reserveLarge(Bytes& bytes, size_t n) {
  if (bytes.capacity() >= n) return;
  bytes.reserve(n);
  adviseHugePages(bytes.data(), bytes.capacity());
}

void appendLarge(Bytes& bytes, const uint8_t* p, size_t n) {
  if (bytes.capacity() - bytes.size() >= n) prepareLargeMemory(bytes.data() + bytes.size(), n);
  bytes.insert(bytes.end(), p, p + n);
}

bool isRecyclableCapacity(size_t capacity) {
  return capacity >= kLargeBufferSize && capacity <= kLargestRecycledBuffer;
}

void recycleBuffer(Bytes&& bytes) {
  if (!isRecyclableCapacity(bytes.capacity())) return;
  Bytes dropped;  // freed outside the lock
  auto& r = recycled();
  std::lock_guard<std::mutex> g(r.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (r.kept.size() < kRecycledBuffers) {
    r.kept.push_back({std::move(bytes), now});
  } else {
    // The smaller one goes: the larger fits more payloads.
    auto smallest = std::min_element(r.kept.begin(), r.kept.end(), [](const KeptBuffer& a, const KeptBuffer& b) {
      return a.bytes.capacity() < b.bytes.capacity();
    });
    if (smallest->bytes.capacity() < bytes.capacity()) {
      std::swap(smallest->bytes, bytes);
      smallest->since = now;
    }
    dropped = std::move(bytes);
  }
}

std::optional<Bytes> takeRecycledBuffer(size_t n) {
  auto taken = takeKeptBuffer(n);
  // Shrinking writes nothing; growing within the capacity clears only the new tail.
  if (taken) taken->resize(n);
  return taken;
}

std::optional<Bytes> takeRecycledRoom(size_t n) {
  auto taken = takeKeptBuffer(n);
  if (taken) taken->clear();
  return taken;
}

void releaseRecycledBuffers(std::chrono::steady_clock::duration keptFor) {
  std::vector<KeptBuffer> released;  // freed outside the lock
  {
    auto& r = recycled();
    std::lock_guard<std::mutex> g(r.mutex);
    const auto now = std::chrono::steady_clock::now();
    auto stays = std::stable_partition(r.kept.begin(), r.kept.end(),
                                       [&](const KeptBuffer& k) { return now - k.since < keptFor; });
    std::move(stays, r.kept.end(), std::back_inserter(released));
    r.kept.erase(stays, r.kept.end());
  }
}

Bytes largeBufferOfSize(size_t n) {
  if (auto kept = takeRecycledBuffer(n)) return std::move(*kept);
  Bytes fresh;
  reserveLarge(fresh, n);
  prepareLargeMemory(fresh.data(), n);
  fresh.resize(n);
  return fresh;
}

MappedBuffer::MappedBuffer(size_t size, Touch touch) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  if (touch == Touch::OnUse) return;
  adviseHugePages(data_, size_);
  populate(data_, size_);  // a fresh mapping, whatever its size
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedBuffer::releasePages() {
  if (data_) ::madvise(data_, size_, MADV_DONTNEED);
}

MappedBuffer::~MappedBuffer() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace ha
