#pragma once
// The one way an item's Mac metadata goes with it to a copy: what copy and the move across
// volumes carry beside the data, mode, owner, times and POSIX ACL the store copies itself.
#include <string>
#include <vector>

#include "filemanager/macfs/store.h"
#include "filemanager/ops/held_tree.h"

namespace ha::ops {

// Carries, from each item of the tree `from` to the same relative path in the tree `to` ("" is
// the top itself; each reached through held folders, never through a link; folders before their contents, as ItemTrees::copyItem lists them), the item's
// own metadata, a symbolic link's included: its attributes under client names, Finder info,
// resource fork (through the fork store), the Mac ACL text, the creation and backup dates
// and, last of all and contents before their folders, the flags, so that a locked item is
// locked only once everything reached it. It goes on past a failure and gives the first:
// a volume that cannot hold what the item has (45, ENOTSUP) fails it (a resource fork
// goes to the fork store's overflow there), only the stored dates stay behind on such a
// volume; a process that is not root refused (1, EPERM) the private attributes of the
// dates and the ACL text, which only root may write, is no failure.
macfs::Status carryItemMetadata(macfs::Store& store, HeldTree& from, HeldTree& to,
                                const std::vector<std::string>& relativePaths);

}  // namespace ha::ops
