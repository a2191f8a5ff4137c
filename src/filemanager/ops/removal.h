#pragma once
// Removing an item by path, whatever stands in the way. The agent is asked to delete what
// the client's synchronisation decided to delete, locked items, items with access control
// lists and folders whose permissions hide their contents included, so a failed removal
// escalates: unlock and drop the ACL, then repair passes over the folder's tree, then a last
// attempt. Repairs stay applied when the removal still fails. Nothing reaches past the item
// named: the folder holding it is looked up once, and every attempt and repair works on its
// entry in that held folder; no step follows a symbolic link (a link inside the tree is
// removed, and what it points to is never touched; a path ending in "/" names the link
// itself, and the root or a path ending in "." or ".." is refused with 22), and no step
// enters another mount: a volume mounted inside the tree, or on the path itself, is left
// as it is, unrepaired, and the removal fails with 16 (EBUSY).
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The most repair passes one removal makes.
inline constexpr int kMaxRepairPasses = 256;

// removeFileAtPath:handler: (the handler is only named in the audit line). Leaves exactly
// one code: 0 on YES, else the Darwin errno of the last failed attempt, as a signed 16-bit
// value. A path removed is no longer pinned.
Outcome<bool> removeFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// asyncRemoveFileAtPath:handler:: runs the removal
// as a threaded command of the manager (its code is stored as "ECODE") and waits for it up
// to the long completion delay. The wait's answer: a
// negative ID when it ended with 0 in time, else the positive one.
CommandID asyncRemoveFileAtPath(VLFileManager& fm, const std::optional<std::string>& path);

// deleteObject:. The item the reference names, removed as removeFileAtPath: removes it (a
// folder with everything in it). The null reference: -50; a reference that names no item:
// its code (-43); a removal that fails: the classic code of its failure.
Outcome<int16_t> deleteObject(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);

// asyncDeleteObject:. deleteObject: as a threaded command of the manager (its code is stored
// as "ECODE"), waited for up to the long completion delay.
// The null reference: -50 and no command (0).
Outcome<CommandID> asyncDeleteObject(VLFileManager& fm, const macfs::ItemRef& ref);

}  // namespace ha::ops
