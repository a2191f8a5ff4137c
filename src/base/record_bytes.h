#pragma once
// Records to and from data blocks: a byte copy of exactly the record's size. A block
// shorter than the record fills what it holds and leaves the rest zero; extra bytes are
// ignored. Records never live in place inside a block, so a block needs no alignment.
#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "base/value.h"

namespace ha {

template <class T>
Bytes packageRecord(const T& record) {
  static_assert(std::is_trivially_copyable_v<T>);
  Bytes out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

template <class T>
T unpackageRecord(std::span<const uint8_t> bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  T record{};
  const size_t n = std::min(bytes.size(), sizeof record);
  if (n > 0) std::memcpy(&record, bytes.data(), n);  // an empty span may carry a null pointer
  return record;
}

}  // namespace ha
