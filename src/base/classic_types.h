#pragma once
// Records of the classic Mac file-manager vocabulary, laid out byte for byte as the client
// expects them (host order here; byte-order conversion happens where records are sent).
#include <cstddef>
#include <cstdint>

// Seconds since 1904-01-01 00:00:00 UTC as highSeconds * 2^32 + lowSeconds, plus a fraction
// of a second. Two-byte packing as on the classic platform: lowSeconds sits at offset 2.
#pragma pack(push, 2)
struct UTCDateTime {
  uint16_t highSeconds;
  uint32_t lowSeconds;
  uint16_t fraction;
};
#pragma pack(pop)
static_assert(sizeof(UTCDateTime) == 8);
static_assert(offsetof(UTCDateTime, lowSeconds) == 2);
static_assert(offsetof(UTCDateTime, fraction) == 6);

// An HFS name: a length and up to 255 UTF-16 code units.
struct HFSUniStr255 {
  uint16_t length;
  uint16_t unicode[255];
};
static_assert(sizeof(HFSUniStr255) == 512);
static_assert(offsetof(HFSUniStr255, unicode) == 2);
