#pragma once
// The items of a tree reached through held folders (held_folders.h): the top by its name in
// the folder that holds it, every item beneath through the folders on its way, each held
// without following a link. The path given for an item names its entry in the held folder
// that holds it, so a folder of the tree swapped for a link meanwhile fails the step (62,
// ELOOP) instead of leading out of the tree, and the store calls that never follow a final
// link act on that entry itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filemanager/macfs/store.h"

namespace ha::ops {

class HeldTree {
 public:
  HeldTree(macfs::Store& store, std::unique_ptr<macfs::HeldFolder> holder, std::string topName)
      : store_(store), holder_(std::move(holder)), top_(std::move(topName)) {}
  // The tree at `path`, its folder held as the path names it (the one look-up by name).
  static macfs::Result<HeldTree> at(macfs::Store& store, const std::string& path);

  // The path of the item `relative` beneath the top ("" for the top itself). Folders are
  // held as the walk needs them and let go when it leaves them, so items given folder by
  // folder (as ItemTrees::copyItem lists them, or the other way round) are reached with
  // only the folders on the way held.
  macfs::Result<std::string> itemPath(const std::string& relative);
  // The top, when a folder, is held only while it is the item with this inode (else 2,
  // ENOENT: not the item made), where the store tells its held folders' identity.
  void expectTop(uint64_t inode) { topInode_ = inode; }
  // The folder holding the top, and the top's name in it.
  const macfs::HeldFolder& holder() const { return *holder_; }
  const std::string& topName() const { return top_; }

 private:
  macfs::Store& store_;
  std::unique_ptr<macfs::HeldFolder> holder_;
  std::string top_;
  std::optional<uint64_t> topInode_;
  // The folders held from the top down (none, or the top and those on the way to heldPath_),
  // and the path of the deepest relative to the top.
  std::vector<std::unique_ptr<macfs::HeldFolder>> held_;
  std::string heldPath_;
};

}  // namespace ha::ops
