#pragma once
// Whether a run of bytes holds nothing but zeros: an unset record field, an unset identifier.
#include <algorithm>
#include <cstdint>
#include <span>

inline bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}
