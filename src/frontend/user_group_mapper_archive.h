#pragma once
// The archived form of VLUserGroupMapper, and the check the front end applies to a mapper
// that a client sends.
//
// Both archive forms carry the same keyed values: the keyed archive stores them as the
// object's keys; the sequential archive writes them as the object's one typed group, an
// "@" holding this dictionary.
//   "en"                          BOOL: mapping enabled
//   "cul" "cgl" "sul" "sgl"       client users, client groups, server users, server groups
//   "csum" "csgm" "scum" "scgm"   data: a table's entries, 16 raw bytes each, host order
//   "csum#" "csgm#" "scum#" "scgm#"  int: that table's entry count
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fourcc.h"
#include "base/value.h"
#include "frontend/user_group_mapper.h"

namespace ha {

// Sequential-archive class version of the mapper.
inline constexpr int kUserGroupMapperClassVersion = 0;

Value mapperArchiveKeys(const VLUserGroupMapper& mapper);

// A mapper from archived keys; nullptr when `keys` is not a dictionary. Missing keys give
// defaults (mapping off, no list, empty table). A table holds at most as many entries as
// its data has whole 16-byte entries, whatever count the archive claims.
std::shared_ptr<VLUserGroupMapper> mapperFromArchiveKeys(const Value& keys);

// One typed group of a sequential archive as the mapper sees it: its type encoding and
// its value (for "@", the object).
struct MapperArchiveGroup {
  std::string encoding;
  Value value;
};

// The mapper's typed groups in a sequential archive: one "@" holding its keys.
std::vector<MapperArchiveGroup> mapperSequentialGroups(const VLUserGroupMapper& mapper);
// nullptr unless the groups are exactly that one "@" with a dictionary.
std::shared_ptr<VLUserGroupMapper> mapperFromSequentialGroups(const std::vector<MapperArchiveGroup>& groups);

struct MapperPayload {
  int32_t error = 0;   // 0 or kParamErr; on error the session keeps its mapper
  bool clear = false;  // the client sent an explicitly empty request: drop the mapper
  std::shared_ptr<VLUserGroupMapper> mapper;  // the new mapper when neither of the above
};

// Judges the payload of the "set mapper" request: `format` is the request's data format,
// `decoded` its decoded payload (nullopt when it could not be decoded). Only the format
// "null" clears; anything but a decoded mapper is refused.
MapperPayload decodeMapperPayload(FourCC format, const std::optional<Value>& decoded);

}  // namespace ha
