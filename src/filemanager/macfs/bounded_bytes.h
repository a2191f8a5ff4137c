#pragma once
// Reading and writing the fixed-width integers of the platform's alias records: every read
// names its offset and fails (nothing) past the end, so a parser of outside bytes checks
// each bound where it reads instead of once up front.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::macfs {

class BoundedBytes {
 public:
  BoundedBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit BoundedBytes(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t size() const { return size_; }
  // Whether [at, at + length) lies inside, without overflow.
  bool holds(size_t at, size_t length) const { return at <= size_ && length <= size_ - at; }
  // The window [at, at + length), or nothing when it does not lie inside.
  std::optional<BoundedBytes> window(size_t at, size_t length) const {
    if (!holds(at, length)) return std::nullopt;
    return BoundedBytes(data_ + at, length);
  }
  const uint8_t* data() const { return data_; }

  std::optional<uint8_t> u8(size_t at) const {
    if (!holds(at, 1)) return std::nullopt;
    return data_[at];
  }
  std::optional<uint16_t> be16(size_t at) const { return read<uint16_t>(at, true); }
  std::optional<uint32_t> be32(size_t at) const { return read<uint32_t>(at, true); }
  std::optional<uint16_t> le16(size_t at) const { return read<uint16_t>(at, false); }
  std::optional<uint32_t> le32(size_t at) const { return read<uint32_t>(at, false); }
  std::optional<uint64_t> le64(size_t at) const { return read<uint64_t>(at, false); }
  std::optional<std::string> text(size_t at, size_t length) const {
    if (!holds(at, length)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data_ + at), length);
  }

 private:
  template <class T>
  std::optional<T> read(size_t at, bool bigEndian) const {
    if (!holds(at, sizeof(T))) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      size_t shift = bigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      v = T(v | T(T(data_[at + i]) << shift));
    }
    return v;
  }

  const uint8_t* data_;
  size_t size_;
};

// Appends little-endian integers.
inline void appendLE(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void putLE32(Bytes& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace ha::macfs
