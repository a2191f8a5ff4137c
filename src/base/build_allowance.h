#pragma once
// What decoding one payload may build. The readers of property lists and archives charge it
// for every value they make, a shared object each time it is copied, so what a small input
// expands into is bounded by what its request was given, not by its shape. When the bytes
// given run out, the allowance may ask for more (from the decoding budget all sessions
// share); when none come, the decoding stops and the request is too large.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/value.h"

namespace ha {

class BuildAllowance {
 public:
  // Asked for at least the bytes missing; true when it granted them.
  using More = std::function<bool(uint64_t bytes)>;

  explicit BuildAllowance(uint64_t bytes, More more = {}) : left_(bytes), more_(std::move(more)) {}
  BuildAllowance(const BuildAllowance&) = delete;
  BuildAllowance& operator=(const BuildAllowance&) = delete;

  // Takes `bytes`; false, once and for good, when they cannot be had.
  bool charge(uint64_t bytes);
  // Memory a reader held only for a while (its own bookkeeping) is free again.
  void refund(uint64_t bytes) {
    left_ += bytes;
    charged_ -= bytes;
  }
  // A charge failed: the decoding was stopped for its size.
  bool exhausted() const { return exhausted_; }
  // What is charged now (charges less refunds).
  uint64_t charged() const { return charged_; }

 private:
  uint64_t charged_ = 0;
  uint64_t left_;
  More more_;
  bool exhausted_ = false;
};

// What the values the readers build take of memory, beyond each value's own place in its
// container (sizeof(Value)): the blocks they hold of glibc's heap, each rounded up to 16
// bytes with 8 bytes of its own (32 bytes at least).
namespace built_cost {

inline constexpr uint64_t heapBlock(uint64_t bytes) {
  const uint64_t rounded = (bytes + 8 + 15) & ~uint64_t(15);
  return rounded < 32 ? 32 : rounded;
}
// A string's characters live in the value up to 15 bytes, beyond that in a block.
inline constexpr uint64_t string(uint64_t utf8Bytes) { return utf8Bytes > 15 ? heapBlock(utf8Bytes + 1) : 0; }
// A data value's bytes hang from a shared vector with its count of owners.
inline constexpr uint64_t data(uint64_t bytes) { return heapBlock(sizeof(Bytes) + 16) + heapBlock(bytes); }
// The vector of an array and the elements' places in it.
inline constexpr uint64_t array(uint64_t count) {
  return heapBlock(sizeof(Value::Array)) + heapBlock(count * sizeof(Value));
}
// The map of a dictionary and a tree node per entry around its key and value (the key's
// characters beyond 15 bytes are charged as a string).
inline constexpr uint64_t dictionary(uint64_t count) {
  return heapBlock(sizeof(Value::Dictionary)) +
         count * heapBlock(4 * sizeof(void*) + sizeof(std::pair<const std::string, Value>));
}

}  // namespace built_cost

}  // namespace ha
