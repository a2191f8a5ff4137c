/*
 * Packs the fields that identify an item into a fixed block of bytes and reads them back.
 * encodeReference writes each field at a fixed offset and finishes with a check word over the 76
 * bytes before it. decodeReference tests magic, version and check word first, then refuses field
 * combinations and stray bytes that break the layout, so a caller gets either a consistent set of
 * fields or nothing. A link word, as linkWordOf derives it from a leaf name, travels only in the
 * second version of the layout.
 */
#include "filemanager/macfs/reference_codec.h"

#include <array>
#include <cstring>

namespace ha::macfs {
namespace {

constexpr uint32_t kMagic = 0x66526148;  // "HaRf" as little-endian bytes
constexpr uint8_t kVersion = 1;
constexpr uint8_t kLinkedVersion = 2;
// The handle area runs from 32 to 55; a link word takes its last four bytes, which leaves 20 for
// the handle (52 - 32).
constexpr size_t kLinkOffset = 52;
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

// zlib's CRC-32 (the check word of every reference handed out), eight bytes a step: zlib's
// byte-wise call on 76 bytes cost more than the rest of encoding a folder entry's reference.
constexpr auto kCrcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // t[s][i] is the effect of byte i once s zero bytes have followed it, so eight look-ups can be
  // combined with XOR in one step.
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}();

uint32_t littleEndianWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32Of(const uint8_t* p, size_t n) {
  const auto& t = kCrcTables;
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    // The running value is 32 bits wide, so it mixes into the first four bytes only. The 76 bytes
    // of a reference take nine of these steps, and the loop below does the last four bytes.
    const uint32_t lo = littleEndianWord(p) ^ c, hi = littleEndianWord(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t checkWord(const ItemRef& r) { return crc32Of(r.bytes.data(), kCheckOffset); }

bool zeroFrom(const uint8_t* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint32_t linkWordOf(std::string_view leaf) {
  uint32_t h = 2166136261u;
  for (unsigned char c : leaf) h = (h ^ c) * 16777619u;
  // Zero means "no link" in the fields, so a hash of 0 becomes 1.
  return h ? h : 1;
}

ItemRef encodeReference(const ReferenceFields& f) {
  ItemRef r;
  put(r, 0, kMagic);
  // A link that does not fit beside its handle is dropped without an error, and the reference
  // takes the plain version.
  const bool linked = f.link != 0 && f.route == ReferenceFields::Route::Handle && f.handleLength <= kMaxLinkedItemHandle;
  r.bytes[4] = linked ? kLinkedVersion : kVersion;
  r.bytes[5] = uint8_t(f.route);
  r.bytes[6] = f.handleLength;
  r.bytes[7] = f.parentLength;
  put(r, 8, f.volume);
  put(r, 16, f.inode);
  put(r, 24, f.handleType);
  put(r, 28, f.parentType);
  std::memcpy(r.bytes.data() + 32, f.handle.data(), f.handleLength);
  std::memcpy(r.bytes.data() + 56, f.parent.data(), f.parentLength);
  if (linked) put(r, kLinkOffset, f.link);
  // Must stay the last write, since it covers everything before it.
  put(r, kCheckOffset, checkWord(r));
  return r;
}

std::optional<ReferenceFields> decodeReference(const ItemRef& r) {
  const bool linked = r.bytes[4] == kLinkedVersion;
  if (get<uint32_t>(r, 0) != kMagic || (r.bytes[4] != kVersion && !linked)) return std::nullopt;
  if (get<uint32_t>(r, kCheckOffset) != checkWord(r)) return std::nullopt;
  ReferenceFields f;
  f.route = ReferenceFields::Route(r.bytes[5]);
  f.handleLength = r.bytes[6];
  f.parentLength = r.bytes[7];
  if (f.route != ReferenceFields::Route::Handle && f.route != ReferenceFields::Route::Registry) return std::nullopt;
  if (f.handleLength > kMaxItemHandle || f.parentLength > kMaxParentHandle) return std::nullopt;
  if (f.route == ReferenceFields::Route::Handle && f.handleLength == 0) return std::nullopt;
  if (f.route == ReferenceFields::Route::Registry && (f.handleLength || f.parentLength)) return std::nullopt;
  if (linked) {
    f.link = get<uint32_t>(r, kLinkOffset);
    if (f.route != ReferenceFields::Route::Handle || f.handleLength > kMaxLinkedItemHandle || f.link == 0)
      return std::nullopt;
  }
  // One item, one form: bytes past the lengths stay zero.
  if (!zeroFrom(r.bytes.data(), 32 + f.handleLength, linked ? kLinkOffset : 56) ||
      !zeroFrom(r.bytes.data(), 56 + f.parentLength, 76))
    return std::nullopt;
  f.volume = get<uint64_t>(r, 8);
  f.inode = get<uint64_t>(r, 16);
  f.handleType = get<int32_t>(r, 24);
  f.parentType = get<int32_t>(r, 28);
  // A parent type without a parent handle would give one item a second form.
  if (f.parentLength == 0 && f.parentType != 0) return std::nullopt;
  std::memcpy(f.handle.data(), r.bytes.data() + 32, f.handleLength);
  std::memcpy(f.parent.data(), r.bytes.data() + 56, f.parentLength);
  return f;
}

}  // namespace ha::macfs
