#pragma once
// The names of this machine's users and groups, from the system's account databases.
#include <cstdint>
#include <optional>
#include <string>

namespace ha::ops {

// The name of the user (or group) with this ID; none when the databases know no such account.
std::optional<std::string> knownAccountName(bool isGroup, uint32_t id);
// The ID of the user (or group) of this name; none when the databases know no such account.
std::optional<uint32_t> knownAccountID(bool isGroup, const std::string& name);

}  // namespace ha::ops
