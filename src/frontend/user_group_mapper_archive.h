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

#include "base/errors.h"
#include "base/fourcc.h"
#include "base/value.h"
#include "frontend/user_group_mapper.h"

namespace ha {

Value mapperArchiveKeys(const VLUserGroupMapper& mapper);

// A mapper from archived keys; nullptr when `keys` is not a dictionary. Missing keys give
// defaults (mapping off, no list, empty table). A table holds at most as many entries as
// its data has whole 16-byte entries, whatever count the archive claims.
std::shared_ptr<VLUserGroupMapper> mapperFromArchiveKeys(const Value& keys);

// Adds the mapper to the archive class registry, so that archives of both kinds carry it
// inside values. Safe to call more than once; false only when the registry refused it.
bool registerUserGroupMapperClass();

struct MapperPayload {
  int32_t error = 0;                          // 0 or kParamErr; on error the session keeps its mapper
  bool clear = false;                         // the client sent an explicitly empty request: drop the mapper
  std::shared_ptr<VLUserGroupMapper> mapper;  // the new mapper when neither of the above
};

// Judges the payload of the "set mapper" request: `format` is the request's data format,
// `decoded` its decoded payload (nullopt when it could not be decoded). Only the format
// "null" clears; anything but a decoded mapper is refused.
MapperPayload decodeMapperPayload(FourCC format, const std::optional<Value>& decoded);

}  // namespace ha
