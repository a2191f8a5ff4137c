#pragma once
// Constants of the sequential archive format (streamer version 4).
#include <cstdint>

namespace ha::typedstream {

inline constexpr int kStreamerVersion = 4;
inline constexpr char kSignatureLittle[] = "streamtyped";  // little-endian streams
inline constexpr char kSignatureBig[] = "typedstream";     // big-endian streams
inline constexpr int kSignatureLength = 11;
inline constexpr int kSystemVersion = 1000;

// Head bytes, as signed values. -128 ... -111 are reserved for tags; an integer in that
// range takes the two-byte form.
inline constexpr int8_t kTagInteger2 = -127;     // 0x81: two more bytes
inline constexpr int8_t kTagInteger4 = -126;     // 0x82: four more bytes
inline constexpr int8_t kTagFloat = -125;        // 0x83: four or eight more bytes
inline constexpr int8_t kTagNew = -124;          // 0x84
inline constexpr int8_t kTagNil = -123;          // 0x85
inline constexpr int8_t kTagEndOfObject = -122;  // 0x86
inline constexpr int8_t kTagInteger8 = -121;     // 0x87: eight more bytes (our choice, see writer)
inline constexpr int kFirstTag = -128;
inline constexpr int kLastTag = -111;
// Reference numbers (shared strings, and the table of objects, classes and C strings)
// are written as the index plus this, so the first ones fit in the head byte.
inline constexpr int kFirstReference = -110;

inline bool isTag(int v) { return v >= kFirstTag && v <= kLastTag; }

}  // namespace ha::typedstream
