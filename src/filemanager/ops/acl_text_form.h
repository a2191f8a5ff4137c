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

// This machine's ID of the account an entry names (UUID and name as the text has them);
// none when it names no account here.
using AccountOfEntry =
    std::function<std::optional<uint32_t>(bool isGroup, std::string_view uuid, std::string_view name)>;
// An ID made here (the synthetic UUIDs of the text above), else the local account of that
// name. The entry's ID alone is another machine's numbering and names no one here.
std::optional<uint32_t> localAccountOfEntry(bool isGroup, std::string_view uuid, std::string_view name);

// The named POSIX entries that a list text (isAclText) gives an item, never granting anyone
// more than the list does:
// - allow entries grant r for read/list, x for execute/search, and w for write (a file) or
//   for add_file, add_subdirectory and delete_child together (a folder); other permissions
//   have no POSIX form and grant nothing;
// - a deny entry takes its bits from the user it names, and a group's deny from every named
//   entry (any user may be a member); a denied account keeps an entry, which may grant
//   nothing, so that it stops falling back to the owning group's or the other bits;
// - on a folder an entry inherited by files and folders alike (file_inherit and
//   directory_inherit) is also a default entry (forChildren); only_inherit makes it that
//   alone; on a file only_inherit entries do nothing;
// - entries of accounts this machine does not know are left out.
// The entries come in the order of the accounts' first lines, access entries first.
std::vector<macfs::PosixAclEntry> posixEntriesOfAclText(std::string_view text, bool isDirectory,
                                                        const AccountOfEntry& accountOf);

}  // namespace ha::ops
