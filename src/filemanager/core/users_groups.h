#pragma once
// The local user and group lists, as the file manager gathers them from directory services.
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

}  // namespace ha
