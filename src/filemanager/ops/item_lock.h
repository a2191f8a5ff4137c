#pragma once
// Locking an item: the user-immutable flag, set and cleared through the metadata layer. A
// symbolic link's flags are the link's own: locking a link never locks what it points to.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// lockFileAtPath: YES when it set the flag. NO, leaving 0, when the item was already
// locked; NO with the Darwin errno when the item cannot be looked at or changed (22 for an
// empty path).
Outcome<bool> lockFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// unlockFileAtPath: YES when it cleared the flag; NO, leaving 0, when it was not set.
Outcome<bool> unlockFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

}  // namespace ha::ops
