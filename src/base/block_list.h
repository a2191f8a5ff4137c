#pragma once
// A list that only grows, its elements in blocks of kept memory (kept_memory.h): appending
// never moves what it holds, and the blocks go back to be kept when the list is destroyed.
// The first block is small, so that a short list holds little; the later ones are large, so
// that a list of tens of megabytes lies in huge pages.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "base/kept_memory.h"

namespace ha {

template <class T>
class BlockList {
  static_assert(sizeof(T) <= kKeptBlockRoom && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  static constexpr size_t kInFirstBlock = kKeptBlockRoom / sizeof(T);
  static constexpr size_t kPerLargeBlock = kKeptLargeBlockRoom / sizeof(T);

  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() { clear(); }

  // Destroys the elements and gives the blocks back to be kept, for the next list to reuse.
  void clear() {
    for (size_t i = 0; i < size_; ++i) (*this)[i].~T();
    for (void* block : blocks_) keepMemory(block);
    blocks_.clear();
    size_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return *place(i); }
  const T& operator[](size_t i) const { return *place(i); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(takeKeptMemory(blocks_.empty() ? kKeptBlockRoom : kKeptLargeBlockRoom));
    }
    T* at = place(size_);
    ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

 private:
  size_t capacity() const { return blocks_.empty() ? 0 : kInFirstBlock + (blocks_.size() - 1) * kPerLargeBlock; }
  T* place(size_t i) const {
    if (i < kInFirstBlock) return static_cast<T*>(blocks_[0]) + i;
    i -= kInFirstBlock;
    return static_cast<T*>(blocks_[1 + i / kPerLargeBlock]) + i % kPerLargeBlock;
  }

  std::vector<void*> blocks_;
  size_t size_ = 0;
};

}  // namespace ha
