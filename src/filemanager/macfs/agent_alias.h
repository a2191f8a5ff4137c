#pragma once
// The alias and bookmark objects this agent makes for its clients: self-contained, so that
// they resolve in a later run of the agent. All integers little-endian:
//     0 4  magic: "HAal" (alias object) or "HAbm" (bookmark object)
//     4 u16 version (1)
//     6 u16 flags: 1 made relative to an origin folder, 2 the target was a folder
//     8 80 the target's item reference
//    88 80 the origin folder's reference (zero without an origin)
//   168 u16 length + bytes: the volume's mount point
//       u16 length + bytes: the target's absolute path
//       u16 length + bytes: the target's path from the origin folder (empty without one)
//       u32 CRC-32 of every byte before it
// Anything else, a bad check word or bytes left over included, is not one of ours.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/macfs/item.h"

namespace ha::macfs {

enum class AgentAliasKind : uint8_t { Alias, Bookmark };

struct AgentAlias {
  AgentAliasKind kind = AgentAliasKind::Alias;
  bool isFolder = false;
  ItemRef target;
  std::optional<ItemRef> origin;  // absent: an alias without origin
  std::string volumeMountPoint;
  std::string absolutePath;
  std::string relativePath;  // from the origin
};

// Paths longer than a u16 length cannot be recorded: nothing.
std::optional<Bytes> encodeAgentAlias(const AgentAlias& alias);
std::optional<AgentAlias> decodeAgentAlias(const Bytes& bytes);

}  // namespace ha::macfs
