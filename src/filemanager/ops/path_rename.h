#pragma once
// Renaming an item within its folder for the client. Each attempt is a rename that never
// replaces, under the POSIX form of the new name (the client's ":" stays ":"): first as
// asked, then with the folder prepared (its pinned temporary files kept pinned), then
// through references while the item is busy, and last with the item's own protections
// lifted (a symbolic link is made again under the new name instead). The folder and the
// item get back what was lifted, the item wherever it ended.
#include <cstdint>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// renamePath:to:preserveComments:. 0 or the code of the attempt that failed last (a
// classic code, or the preparation's), also left as the last error. On success the old
// path is no longer pinned.
Outcome<int32_t> renamePath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                            bool comments);

}  // namespace ha::ops
