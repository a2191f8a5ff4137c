#pragma once
// The client's text form of an access control list:
//
//   !#acl 1
//   user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:read,execute
//   group:AAAABBBB-CCCC-DDDD-EEEE-FFFF00000064:staff:100:deny:file_inherit,delete
//
// one line per entry: kind, UUID, name, ID, allow or deny, then the entry's flags and
// permissions in one comma list. Lists the client sets are kept as they came; this module
// only checks them, and writes the text of an item whose list comes from its POSIX ACL.
//
// POSIX permission   file                  folder
//   r                read                  list
//   w                write, append         add_file, add_subdirectory, delete_child
//   x                execute               search
// named in the platform's order: read/list, write/add_file, execute/search, delete,
// append/add_subdirectory, delete_child. A folder's default ACL entries apply to its new
// items only: they carry "file_inherit,directory_inherit,only_inherit" before their
// permissions. An entry whose permissions the mask leaves empty grants nothing and gives no
// line; owner, owning group, other and mask are the mode, not entries.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filemanager/macfs/acl_text.h"

namespace ha::ops {

// Whether the text is a list the client's platform would read: the header line, then
// entries of the form above (UUID empty or 8-4-4-4-12 hexadecimal, ID empty or decimal,
// not all three of UUID, name and ID empty; flag and permission names of the platform's
// list). A final newline is allowed.
bool isAclText(std::string_view text);

// A name of this machine's user or group, or the ID in decimal when it has none.
using AccountName = std::function<std::string(bool isGroup, uint32_t id)>;
// The account names of this machine (the system's user and group databases).
std::string localAccountName(bool isGroup, uint32_t id);

// The text of these POSIX entries with this machine's IDs, names and synthetic UUIDs; none
// when no entry gives a line.
std::optional<std::string> aclTextOfPosixEntries(const std::vector<macfs::PosixAclEntry>& entries, bool isDirectory,
                                                 const AccountName& nameOf);

}  // namespace ha::ops
