#pragma once
// Hard links, copies and moves of whole items by path. None of them follows a symbolic
// link it is given or finds inside a folder, and none writes over an existing item: a
// destination that exists answers NO with 17 (EEXIST) and changes nothing. Each leaves 0
// on YES, else the Darwin errno of the failure.
#include <memory>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/path_moves.h"

namespace ha::ops {

// linkPath:toPath:handler: (the handler is only named in the audit line): a hard link `to`
// of the item at `from` (a final link itself).
Outcome<bool> linkPathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to);
// copyPath:toPath:handler:: the item, a folder with its contents, with its metadata
// (item_metadata_carry.h), written under a temporary name and renamed into place when
// complete (copy_into_place.h): the name `to` holds the whole copy or nothing. A copy that
// fails part-way is removed.
Outcome<bool> copyPathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to);
// movePath:toPath:handler:: a rename that never replaces; across volumes, a copy with the
// metadata and then the removal of the original (copy_then_remove.h: the original is
// removed only once the copy is whole and in place; a copy that failed goes).
Outcome<bool> movePathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to);

// The copy and the move for the client, in the folders `held` (holdClientPathFolders,
// ItemNamed::AsSpelled, taken once as the paths were checked): the same answers, each path
// read as the client spelled it, nothing looked up again. A folder that could not be held
// answers its code where the operation would have met it.
Outcome<bool> copyPathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                             const std::shared_ptr<ClientPathFolders>& held);
Outcome<bool> movePathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                             const std::shared_ptr<ClientPathFolders>& held);

}  // namespace ha::ops
