#pragma once
// Hard links, copies and moves of whole items by path. None of them follows a symbolic
// link it is given or finds inside a folder, and none writes over an existing item: a
// destination that exists answers NO with 17 (EEXIST) and changes nothing. Each leaves 0
// on YES, else the Darwin errno of the failure.
#include <memory>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/client_entries.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/path_moves.h"

namespace ha::ops {

// The two entries of a hard link by path, each held as its path is checked when the command
// is taken (holdClientEntry), so that the link is made in the folders that were checked.
struct ClientLinkEntries {
  ClientEntry from, to;
};
// Both, or none where a path reaches the agent's own entry of /proc (the command is refused).
std::optional<ClientLinkEntries> holdClientLinkEntries(macfs::Store& store, const std::string& from,
                                                       const std::string& to);
// The hard link `to` of the item `from` (a final link itself) in the folders held, answering
// as one link call on both paths did: the existing item's failure first, then the new name's
// (a folder that could not be held answers the code it could not be held with).
macfs::Status linkHeldEntries(macfs::Store& store, const ClientLinkEntries& held);

// linkPath:toPath:handler: (the handler is only named in the audit line): a hard link of the
// items held for its paths `from` and `to` (linkHeldEntries).
Outcome<bool> linkPathToPath(VLFileManager& fm, macfs::Store& store, const ClientLinkEntries& held);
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
