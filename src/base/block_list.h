#pragma once
// A list that only grows, its elements in blocks of kept memory (kept_memory.h): appending
// never moves what it holds, and the blocks go back to be kept when the list is destroyed.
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
  static constexpr size_t kPerBlock = kKeptBlockRoom / sizeof(T);

  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    for (size_t i = 0; i < size_; ++i) (*this)[i].~T();
    for (void* block : blocks_) keepMemory(block);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return static_cast<T*>(blocks_[i / kPerBlock])[i % kPerBlock]; }
  const T& operator[](size_t i) const { return static_cast<const T*>(blocks_[i / kPerBlock])[i % kPerBlock]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == blocks_.size() * kPerBlock) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(takeKeptMemory(kKeptBlockRoom));
    }
    T* place = static_cast<T*>(blocks_.back()) + size_ % kPerBlock;
    ::new (static_cast<void*>(place)) T(std::forward<Args>(args)...);
    ++size_;
    return *place;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

 private:
  std::vector<void*> blocks_;
  size_t size_ = 0;
};

}  // namespace ha
