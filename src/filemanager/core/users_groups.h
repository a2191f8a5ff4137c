#pragma once
// The local user and group records, as the file manager gathers them from directory services.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

class VLNDirectoryServices;

namespace ha {

// Records of every node in order (the service's default node once when `nodes` is empty):
// users {"uid", "uuid", "uname"}, groups {"gid", "uuid", "group"}. A record without an ID
// is left out; one without a generated UUID gets the synthetic UUID of its ID. Users in
// mode 1 only from uid 500; any mode but 0 and 1 gathers nothing. Duplicates (same ID and
// name) are kept once.
Value::Array collectAccounts(VLNDirectoryServices& service, const std::vector<std::string>& nodes, bool users,
                             int mode);

// The UUIDs of accounts that have none, made from their IDs.
std::string syntheticUserUUID(uint32_t uid);
std::string syntheticGroupUUID(uint32_t gid);

}  // namespace ha
