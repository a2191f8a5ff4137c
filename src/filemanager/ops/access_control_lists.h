#pragma once
// Access control lists by path, as the client's text (acl_text_form.h). An item's list is
// the text the client set, or else the text of its POSIX ACL's named entries; an item with
// neither has no list. `isSymbolicLink` picks a final link's own list (kept only as text:
// Linux links have no POSIX ACL) over its target's.
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct AclRead {
  bool ok = false;                  // a list was read, or the item has none
  std::optional<std::string> text;  // the list
};
AuditArg auditResult(const AclRead& r);

// doesAccessControlListExistsAtPath:isSymbolicLink:. NO leaves 2 (ENOENT) when the item has
// no list, or the errno of the failure.
Outcome<bool> doesAccessControlListExistsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                bool isSymbolicLink);
// getAccessControlList:atPath:isSymbolicLink:. OK without a list when the item has none or
// is not there; leaves 0 whatever the read met.
Outcome<AclRead> getAccessControlList(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                      bool isSymbolicLink);
// setAccessControlList:atPath:isSymbolicLink:. Text that is no list answers NO leaving -50;
// otherwise 0, whether or not the list was written (the answer tells).
Outcome<bool> setAccessControlList(VLFileManager& fm, macfs::Store& store, const std::string& text,
                                   const std::string& path, bool isSymbolicLink);
// removeAccessControlListAtPath:isSymbolicLink:. YES also where the volume keeps no lists
// (45 ENOTSUP, 102 EOPNOTSUPP); leaves 0 (the answer tells).
Outcome<bool> removeAccessControlListAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                            bool isSymbolicLink);

// These two act on the item itself, opened once: a final link's own list, with or without a
// final "/", never its target's; a path ending in "." or ".." names no item of its own and is
// left alone.
//
// getACLAsStringAtNSPath:. The list of the item; nil for an item that is not there or has
// none. Leaves 0.
Outcome<AclRead> getACLAsStringAtNSPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// setACLFromString:atNSPath:. Nil or empty text removes the list; an item that is not there
// is left alone. Text that is no list changes nothing and leaves -50; otherwise leaves 0.
Outcome<bool> setACLFromString(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& text,
                               const std::string& path);

}  // namespace ha::ops
