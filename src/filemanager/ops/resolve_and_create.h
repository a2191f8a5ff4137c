#pragma once
// A folder path resolved through its symbolic links, and the folder made where none is.
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// resolveSymlinksInNSPathAndCreateFolder:. The path resolveSymlinksInNSPath: gives (nothing,
// with its code, when that gives nothing). Where nothing exists at it, a folder 0775 is made
// there, owned by the manager's default user (and default group, when both are set); the
// path is returned whether or not that worked, and a failed creation leaves its errno.
Outcome<std::optional<std::string>> resolveSymlinksInNSPathAndCreateFolder(VLFileManager& fm, macfs::Store& store,
                                                                           const std::string& path);

}  // namespace ha::ops
