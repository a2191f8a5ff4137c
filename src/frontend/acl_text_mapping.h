#pragma once
// Rewriting the text form of an access control list for the other side of a connection:
//   !#acl 1
//   user:<uuid>:<name>:<id>:allow:read,write
//   group:<uuid>:<name>:<id>:deny:delete
// Entries whose ID maps get the target side's UUID, name and ID; everything else is kept
// byte for byte.
#include <cstdint>
#include <functional>
#include <string>

namespace ha {

// How one kind of account (users or groups) translates toward the target side.
struct ACLAccountMapping {
  // The mapped ID; *performed tells whether a mapping applied.
  std::function<uint32_t(uint32_t id, bool* performed)> map;
  std::function<std::string(uint32_t targetID)> name;
  std::function<std::string(uint32_t targetID)> uuid;
};

// The text unchanged unless it starts with the line "!#acl 1" and has a further line.
std::string rewriteACLText(const std::string& text, const ACLAccountMapping& users, const ACLAccountMapping& groups);

}  // namespace ha
