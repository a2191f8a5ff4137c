#pragma once
// The file manager's copies with copy parameters: a source item, a destination folder and
// a name, by reference or by path, with a CopyParams record, completed here (both managers,
// both buffers) and run by the tree copy (tree_copy.h).
//
//  - A record that brings its own buffers (and their size) runs at once. Otherwise the
//    reference form holds the manager's itemCopyMutex and uses its two single buffers,
//    so reference copies of one manager run one at a time; the path form takes two
//    buffers from the manager's pool and gives them back, so path copies run side by side.
//    A buffer size of 0 is the manager's optimal size; one above the maximum (128 MiB) is
//    cut to it; buffers that cannot be had answer -108 before anything is copied.
//  - The threaded forms run the same copy as a command of the manager's pool with a
//    private copy of the record, publish its figures as the command's properties ("ECODE",
//    "XPUT", "XDUR", "MDUR", "CF##", "SXFR", "DXFR", "DXSIZ", "DXMOD", "SERR", "DERR",
//    "EPTH", "RESULT" and "CMPX", the same under one-letter keys) and follow the command's
//    copy state while copying (the client's "ABORT", "SKIP" and "PAUSE"). They wait the
//    short completion delay when the record's useShortDelay is set, else the long one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/classic_types.h"
#include "base/threaded_command_record.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/item.h"
#include "filemanager/ops/outcome.h"

namespace ha::copy {

// copyFSObject:to:usingName:withCopyParams:. -50 for a null reference.
ops::Outcome<int32_t> copyFSObject(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& source,
                                   const macfs::ItemRef& destinationFolder, const HFSUniStr255& name,
                                   CopyParams& params);
// The destination folder and the source item's folder of a copy by path, each held or the
// code it could not be held with, as macfs::HeldFolders::holdClientFolder holds a client's
// folder: the copy works in these, so the paths are looked up once, by the check itself.
struct ClientCopyFolders {
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> destination;
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> sourceFolder;  // -50 where the source has no folder ("/")
};
// Both folders, or none where a path reaches the agent's own entry of /proc: the command is
// then refused as the dispatcher refuses such a path (required_arguments.h).
std::shared_ptr<ClientCopyFolders> holdClientCopyFolders(macfs::Store& store, const std::string& source,
                                                         const std::string& destinationFolder);

// copyObjectAtPath:toPath:usingName:withCopyParams:. The folders `params` brings
// (at.clientFolders) are used in place of the paths' look-ups.
ops::Outcome<int32_t> copyObjectAtPath(VLFileManager& fm, macfs::Store& store, const std::string& source,
                                       const std::string& destinationFolder, const std::string& name,
                                       CopyParams& params);

// asyncCopyFSObject:to:usingName:withCopyParams: and the path form: what the wait answers
// (-ID after a success in time, else the ID), or none with -50 when a reference is null and
// nothing started. The path form's task copies in the folders `params` brings, as the
// foreground form does.
ops::Outcome<std::optional<CommandID>> asyncCopyFSObject(VLFileManager& fm, const macfs::ItemRef& source,
                                                         const macfs::ItemRef& destinationFolder,
                                                         const HFSUniStr255& name, const CopyParams& params);
std::optional<CommandID> asyncCopyObjectAtPath(VLFileManager& fm, const std::string& source,
                                               const std::string& destinationFolder, const std::string& name,
                                               CopyParams params);

}  // namespace ha::copy
