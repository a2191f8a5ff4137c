#pragma once
// Whole items and the trees beneath folders: removal, copy and move. Every walk goes by
// descriptors, each folder opened beneath the one before with O_NOFOLLOW, so a symbolic
// link inside a tree is handled as the link it is and never leads the walk out of the tree.
// Only the path given (and the folder holding it) is looked up by name. Whatever the depth
// of a tree, a walk keeps only a few folders open and needs no more stack (FolderTrail).
// Failures carry the Darwin errno.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

enum class TreeWalk {
  // The client's listing: a final link at the top is followed, and a folder beneath that
  // cannot be read ends the walk with its code, as the platform's listing does.
  Listing,
  // What a removal could take: the top is never reached through a link (nor through a
  // final "/"), a folder beneath that cannot be read is listed but not entered (the next
  // pass will read it), and another mount is neither listed nor entered; a top that is a
  // mount point fails with 16 (EBUSY).
  Repair,
};

class ItemTrees {
 public:
  virtual ~ItemTrees() = default;
  // Removes the item at `path` (a final link itself, also when the path ends in "/"), a
  // folder with everything in it. It goes on past an item it cannot remove and fails with
  // the first failure's code. It never leaves the mount that holds the item's name: a mount
  // point met (the item itself included) stays, with all it shows, and fails with 16 (EBUSY).
  virtual Status removeItem(const std::string& path) = 0;
  // The paths of everything beneath the folder at `path`, relative to it, each folder
  // before its contents, names as the volume holds them; a link beneath is listed, never
  // followed. A top that cannot be opened as a folder fails. The one walk of the client's
  // listings and of the removal's repairs, which differ only as TreeWalk says.
  virtual Result<std::vector<std::string>> subpathsOfTree(const std::string& path, TreeWalk walk) = 0;
  // Copies the item at `from` (a final link as a link) to the new name `to`, a folder with
  // everything in it: data, links' texts, permission bits, owner (where the process may
  // give it), access and modification times and the POSIX ACL. Nothing is written through
  // an existing name: `to` existing fails with 17 (EEXIST). The paths of the items made,
  // relative to `to` ("" for `to` itself), each folder before its contents, so the caller
  // can carry the Mac metadata over. A failure leaves what was made so far.
  virtual Result<std::vector<std::string>> copyItem(const std::string& from, const std::string& to) = 0;
  // The same, telling `madeTop` the inode of the new item `to` as soon as it is made, before
  // anything is written into it: for a note that must name that very item. A store that
  // cannot tell copies without telling.
  virtual Result<std::vector<std::string>> copyItemTellingTop(const std::string& from, const std::string& to,
                                                              const std::function<void(uint64_t inode)>& madeTop) {
    (void)madeTop;
    return copyItem(from, to);
  }
  // Renames, never replacing: 17 (EEXIST) when `to` exists, 18 (EXDEV) across volumes, and
  // 45 (ENOTSUP) where the file system cannot rename without replacing (there is no plain
  // rename to fall back to: it would replace an item that appeared meanwhile).
  virtual Status renameItem(const std::string& from, const std::string& to) = 0;
};

}  // namespace ha::macfs
