#pragma once
// Operations on one item named by a POSIX path: existence and access tests, attributes.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// What an existence test found. The kinds are false when the item does not exist.
struct ItemExistence {
  bool exists = false;
  bool isDirectory = false;
  bool isSymbolicLink = false;
  friend bool operator==(const ItemExistence&, const ItemExistence&) = default;
};
AuditArg auditResult(const ItemExistence& e);

// fileExistsAtPath: with its longer forms isDirectory: and isSymbolicLink:. Looks at the
// item itself, not through a final symbolic link: a link to a folder exists with
// isDirectory NO and isSymbolicLink YES, and a dangling link exists. A look-up that fails
// is made once more and the second answer decides. Leaves 0, or the Darwin errno of the
// second failure.
Outcome<ItemExistence> fileExistsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// isReadableFileAtPath:, isWritableFileAtPath:, isExecutableFileAtPath:. Root may do all
// three to any item, so for root each asks only whether the item itself exists (a dangling
// link too); otherwise the kernel judges through a final link. A NO leaves the errno of the
// refusal or of the failed look-up; a YES leaves 0.
Outcome<bool> isReadableFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
Outcome<bool> isWritableFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
Outcome<bool> isExecutableFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// isDeletableFileAtPath:. Root answers YES for every path, existing or not, without looking;
// otherwise the item must exist and its folder allow the process to remove it.
Outcome<bool> isDeletableFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

}  // namespace ha::ops
