#include "base/large_buffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include "base/kept_memory.h"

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

Bytes largeBufferOfSize(size_t n) {
  if (auto kept = takeKeptBuffer(n)) return std::move(*kept);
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
