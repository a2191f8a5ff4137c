#pragma once
// Copy and move by path for the client, with the Finder comment, lifting whatever protects
// the folders and the item on the way and putting it all back afterwards.
//
// A move tries, in order: the plain move (link_copy_move.h); a move and rename through
// references (move_rename_by_reference.h), again with the item's own protections lifted
// when it is locked or access is denied; a copy and removal across volumes; a symbolic link
// made again at the destination; and last a rename or a copy and removal. Every copy and
// removal goes through copy_then_remove.h, so the original is never lost. A locked item is
// locked again wherever it ended, also when the operation failed (and both the original
// and a copy end locked).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The folders of the two items of a copy or move by path, each held or the code it could not
// be held with, as macfs::HeldFolders::holdClientFolder holds a client's folder: the operation
// works in these, so each path is looked up once, by the check itself. Each is the folder of
// the item itself (macfs::itemPath: a final "/" or "/." names the item, a link included).
struct ClientPathFolders {
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> from;
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> to;
};
// How the operation names its items in the folders held. Itself: by the item's name alone; a
// path that names no item in a folder ("/", "", "..") holds none (22, EINVAL). AsSpelled: by
// the rest of the path as the client spelled it, its final "/" and "/." kept, so that every
// call reads the path as it read the client's (heldItemPath); a path that names no item in a
// folder ("/", "") holds none and is used as it is: no one can put anything in its way.
enum class ItemNamed { Itself, AsSpelled };
// Both folders, or none where a path reaches the agent's own entry of /proc: the command is
// then refused as the dispatcher refuses such a path (required_arguments.h).
std::shared_ptr<ClientPathFolders> holdClientPathFolders(macfs::Store& store, const std::string& from,
                                                         const std::string& to, ItemNamed named = ItemNamed::Itself);
// The path an operation works on for the client's `path`, whose folder (`folder`, held
// AsSpelled) is held: the item's entry of the held folder, named as the client spelled it; the
// path itself where it names no item in a folder; else the code the folder was not held with.
macfs::Result<std::string> heldItemPath(const macfs::Result<std::unique_ptr<macfs::HeldFolder>>& folder,
                                        const std::string& path);

// copyPath:toPath:preserveComments:, in the folders `held` (holdClientPathFolders, taken
// once). 0 or the copy's code (a Darwin errno, that of a folder that could not be held too),
// also left as the last error.
Outcome<int32_t> copyPathToPathPreserveComments(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                                const std::string& to, bool comments,
                                                const std::shared_ptr<ClientPathFolders>& held);
// movePath:toPath:preserveComments:, the same way. 0 or the code of the last step that failed
// (a Darwin errno or a classic code; a folder that could not be held answers the classic code
// of its failure), also left as the last error. A failing step that leaves no code still
// counts as failed.
Outcome<int32_t> movePathToPathPreserveComments(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                                const std::string& to, bool comments,
                                                const std::shared_ptr<ClientPathFolders>& held);

// asyncCopyPath:toPath:preserveComments: and asyncMovePath:toPath:preserveComments:: the
// operation in the folders `held` as a threaded command of the manager (its code stored as
// "ECODE", -50 when a path is missing), waited for up to the long completion delay: a
// negative ID when it ended with 0 in time, else the positive one. The folders are let go as
// the operation ends.
CommandID asyncCopyPath(VLFileManager& fm, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        bool comments, std::shared_ptr<ClientPathFolders> held);
CommandID asyncMovePath(VLFileManager& fm, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        bool comments, std::shared_ptr<ClientPathFolders> held);

}  // namespace ha::ops
