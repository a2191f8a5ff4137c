/*
 * Finds a resource by walking the fork's type list, then the reference list of each entry with the
 * wanted type, and returns a copy of the first match. Offsets are read through bounded windows,
 * and a failed read ends the search as damaged. Damage beyond the match goes unnoticed.
 */
#include "filemanager/macfs/resource_map.h"

#include "filemanager/macfs/bounded_bytes.h"

namespace ha::macfs {

ResourceLookup findResource(const Bytes& fork, FourCC type, int16_t id) {
  BoundedBytes all(fork);
  auto dataOffset = all.be32(0), mapOffset = all.be32(4), dataLength = all.be32(8), mapLength = all.be32(12);
  if (!dataOffset || !mapOffset || !dataLength || !mapLength) return ResourceMapDamaged{};
  auto data = all.window(*dataOffset, *dataLength);
  auto map = all.window(*mapOffset, *mapLength);
  if (!data || !map) return ResourceMapDamaged{};
  auto typeListOffset = map->be16(24);
  if (!typeListOffset) return ResourceMapDamaged{};
  // The min keeps the subtraction from wrapping when the offset lies past the map's end.
  auto types = map->window(*typeListOffset, map->size() - std::min<size_t>(*typeListOffset, map->size()));
  auto typesLess1 = types ? types->be16(0) : std::nullopt;
  if (!typesLess1) return ResourceMapDamaged{};
  size_t typeCount = uint16_t(*typesLess1 + 1);  // 0xFFFF: an empty map
  for (size_t t = 0; t < typeCount; ++t) {
    size_t entry = 2 + t * 8;
    auto code = types->be32(entry);
    auto countLess1 = types->be16(entry + 4), refsOffset = types->be16(entry + 6);
    if (!code || !countLess1 || !refsOffset) return ResourceMapDamaged{};
    if (*code != type.value) continue;
    // Widened before adding, so 0xFFFF means 65536 references here, not none as for types.
    size_t count = size_t(*countLess1) + 1;
    for (size_t r = 0; r < count; ++r) {
      size_t ref = size_t(*refsOffset) + r * 12;
      auto refID = types->be16(ref);
      auto location = types->be32(ref + 4);
      if (!refID || !location) return ResourceMapDamaged{};
      if (int16_t(*refID) != id) continue;
      // Drops the attribute byte: 0x20000100 gives offset 0x100.
      uint32_t at = *location & 0x00FFFFFF;
      auto length = data->be32(at);
      auto body = length ? data->window(size_t(at) + 4, *length) : std::nullopt;
      if (!body) return ResourceMapDamaged{};
      return Bytes(body->data(), body->data() + body->size());
    }
  }
  return ResourceMissing{};
}

}  // namespace ha::macfs
