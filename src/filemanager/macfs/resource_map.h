#pragma once
// The classic resource map of a resource fork, read far enough to find one resource.
// All integers big-endian:
//   header   0 u32 data offset, 4 u32 map offset, 8 u32 data length, 12 u32 map length
//   map      +24 u16 type-list offset (from the map), +26 u16 name-list offset
//   types    u16 count - 1, then per type: 4 bytes type, u16 resources - 1, u16 offset of
//            its reference list (from the type list)
//   refs     12 bytes each: i16 ID, u16 name offset, u8 attributes, u24 data offset (from
//            the data area), u32 reserved
//   data     u32 length, then the resource's bytes
#include <cstdint>
#include <optional>
#include <variant>

#include "base/fourcc.h"
#include "base/value.h"

namespace ha::macfs {

// What a look-up found: the resource's bytes, none of that type and ID, or a fork that is
// no resource map (an offset or count outside the fork).
struct ResourceMissing {};
struct ResourceMapDamaged {};
using ResourceLookup = std::variant<Bytes, ResourceMissing, ResourceMapDamaged>;

ResourceLookup findResource(const Bytes& fork, FourCC type, int16_t id);

}  // namespace ha::macfs
