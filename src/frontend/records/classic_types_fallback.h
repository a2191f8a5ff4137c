#pragma once
// The classic date and Unicode-name records. The base library owns them; until its header
// is present this file supplies the same two layouts so that the client records can be
// built. The record code touches them only through their sizes and byte offsets.
#if __has_include("base/classic_types.h")
#include "base/classic_types.h"
#else
#include <cstdint>

namespace ha {

#pragma pack(push, 2)
// Seconds since 1904-01-01 00:00:00 UTC (high * 2^32 + low) and a fraction of a second.
struct UTCDateTime {
  uint16_t highSeconds;
  uint32_t lowSeconds;
  uint16_t fraction;
};
#pragma pack(pop)

// A length and up to 255 UTF-16 code units.
struct HFSUniStr255 {
  uint16_t length;
  uint16_t unicode[255];
};

}  // namespace ha
#endif

namespace ha {
static_assert(sizeof(UTCDateTime) == 8, "UTCDateTime is 8 packed bytes");
static_assert(sizeof(HFSUniStr255) == 512, "HFSUniStr255 is 512 bytes");
}  // namespace ha
