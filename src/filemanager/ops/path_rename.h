#pragma once
// Renaming an item within its folder for the client. Each attempt is a rename that never
// replaces, under the POSIX form of the new name (the client's ":" stays ":"): first as
// asked, then with the folder prepared (its pinned temporary files kept pinned), then
// through references while the item is busy, and last with the item's own protections
// lifted (a symbolic link is made again under the new name instead). The folder and the
// item get back what was lifted, the item wherever it ended.
#include <cstdint>
#include <memory>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/path_moves.h"

namespace ha::ops {

// renamePath:to:preserveComments:, in the folders `held` (holdClientPathFolders,
// ItemNamed::AsSpelled, taken once as the paths were checked), each path read as the client
// spelled it. 0 or the code of the attempt that failed last (a classic code, or the
// preparation's; a folder that could not be held answers as the look-up by reference answers
// a path it cannot reach), also left as the last error. On success the old path is no
// longer pinned.
Outcome<int32_t> renamePath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                            bool comments, const std::shared_ptr<ClientPathFolders>& held);

}  // namespace ha::ops
