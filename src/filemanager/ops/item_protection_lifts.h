#pragma once
// Lifting what protects one item from being moved or renamed, and putting it back wherever
// the item ended. The record is a sync preparation's (sync_preparation.h), so the one
// restoreSyncPreparation puts the mode and the ACL text back and sets the flags again last.
// An ACL is lifted as a preparation lifts it: the client's kept text alone, the POSIX ACL
// stays where it is.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/sync_preparation.h"

namespace ha::ops {

enum class ItemLiftRule {
  // A move: the flags (all as root, else the user's low 16 bits); a folder the process may
  // not write gets write permission for all (0222, else 022, else 02); the ACL text.
  Move,
  // A rename: the flags as for a move; the owner's write permission (0200) where it lacks
  // it, for any kind of item; the ACL text.
  Rename,
  // The trash: the user-immutable flag alone; the ACL text.
  Trash,
};

struct ItemLift {
  bool changed = false;  // whether anything was lifted
  SyncRestore restore;   // what to put back
};

// Looks at the item itself (a final link is not followed) and lifts what the rule names.
ItemLift liftItemProtections(VLFileManager& fm, macfs::Store& store, const std::string& path, ItemLiftRule rule);

}  // namespace ha::ops
