#include "filemanager/macfs/reference_codec.h"

#include <zlib.h>

#include <cstring>

namespace ha::macfs {
namespace {

constexpr uint32_t kMagic = 0x66526148;  // "HaRf" as little-endian bytes
constexpr uint8_t kVersion = 1;
constexpr size_t kCheckOffset = 76;

template <class T>
void put(ItemRef& r, size_t at, T v) {
  std::memcpy(r.bytes.data() + at, &v, sizeof v);
}
template <class T>
T get(const ItemRef& r, size_t at) {
  T v;
  std::memcpy(&v, r.bytes.data() + at, sizeof v);
  return v;
}

uint32_t checkWord(const ItemRef& r) {
  return uint32_t(::crc32(0, r.bytes.data(), kCheckOffset));
}

bool zeroFrom(const uint8_t* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

ItemRef encodeReference(const ReferenceFields& f) {
  ItemRef r;
  put(r, 0, kMagic);
  r.bytes[4] = kVersion;
  r.bytes[5] = uint8_t(f.route);
  r.bytes[6] = f.handleLength;
  r.bytes[7] = f.parentLength;
  put(r, 8, f.volume);
  put(r, 16, f.inode);
  put(r, 24, f.handleType);
  put(r, 28, f.parentType);
  std::memcpy(r.bytes.data() + 32, f.handle.data(), f.handleLength);
  std::memcpy(r.bytes.data() + 56, f.parent.data(), f.parentLength);
  put(r, kCheckOffset, checkWord(r));
  return r;
}

std::optional<ReferenceFields> decodeReference(const ItemRef& r) {
  if (get<uint32_t>(r, 0) != kMagic || r.bytes[4] != kVersion) return std::nullopt;
  if (get<uint32_t>(r, kCheckOffset) != checkWord(r)) return std::nullopt;
  ReferenceFields f;
  f.route = ReferenceFields::Route(r.bytes[5]);
  f.handleLength = r.bytes[6];
  f.parentLength = r.bytes[7];
  if (f.route != ReferenceFields::Route::Handle && f.route != ReferenceFields::Route::Registry) return std::nullopt;
  if (f.handleLength > kMaxItemHandle || f.parentLength > kMaxParentHandle) return std::nullopt;
  if (f.route == ReferenceFields::Route::Handle && f.handleLength == 0) return std::nullopt;
  if (f.route == ReferenceFields::Route::Registry && (f.handleLength || f.parentLength)) return std::nullopt;
  // One item, one form: bytes past the lengths stay zero.
  if (!zeroFrom(r.bytes.data(), 32 + f.handleLength, 56) || !zeroFrom(r.bytes.data(), 56 + f.parentLength, 76))
    return std::nullopt;
  f.volume = get<uint64_t>(r, 8);
  f.inode = get<uint64_t>(r, 16);
  f.handleType = get<int32_t>(r, 24);
  f.parentType = get<int32_t>(r, 28);
  if (f.parentLength == 0 && f.parentType != 0) return std::nullopt;
  std::memcpy(f.handle.data(), r.bytes.data() + 32, f.handleLength);
  std::memcpy(f.parent.data(), r.bytes.data() + 56, f.parentLength);
  return f;
}

}  // namespace ha::macfs
