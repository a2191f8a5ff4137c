#pragma once
// The one way an item is moved where no rename can move it (another volume, or a rename
// refused): a copy with its metadata under a hidden temporary name in the destination's
// folder, renamed into place without replacing, and then the removal of the original.
//
// What is never lost: the original stays until the copy is whole and in place. An original
// whose folder would keep its name (immutable or append-only, read-only, not writable), or
// that carries an immutable or append-only flag the removal does not lift, is refused
// before anything is copied. When the original cannot be removed all the same, the copy is
// removed again (its own locks lifted first) only if that removal removed nothing; once
// part of the original is gone, the copy is the only whole one and stays, and the move
// fails with the removal's code.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// YES, leaving 0, when the item is at `to` and no longer at `from`. NO leaves the code of
// the step that failed (17 when `to` is taken, 22 when it lies inside the folder `from`,
// before anything is copied, or the refusal's code: 1 (EPERM), 13 (EACCES), 30 (EROFS)); a
// copy that failed is removed.
Outcome<bool> copyThenRemove(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to);

}  // namespace ha::ops
