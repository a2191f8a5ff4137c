#pragma once
// The Linux watch set: one inotify instance for the item watches of a pool, one kernel watch
// per inode shared and counted by the watches of that item, and tree watches through the
// change feed (change_feed.h), or, where no feed serves the volume, inotify watches on
// every folder of the tree, added as folders appear.
//
// The kernel's events become vnode notes as follows. On the item itself: deleted 0x01;
// written 0x02, and 0x04 when it grew; attributes 0x08, or 0x10 when the link count changed,
// or 0x01 when no link is left (the item's handle opens to nothing: Linux reports the
// deletion itself only at the last close); moved 0x20; its volume unmounted 0x40. In a
// watched folder, an entry made, deleted or moved 0x02, and 0x10 too when it was a folder;
// other events of its entries add nothing.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/unique_fd.h"
#include "filemanager/macfs/change_feed.h"
#include "filemanager/macfs/change_watching.h"

namespace ha::macfs {

class InotifyWatchSet final : public WatchSet {
 public:
  // None when the instance cannot be made. `useFeed`: trees go through the change feed when
  // it serves their volume. `mayOpenByHandle`: the process may open items by file handle
  // (CAP_DAC_READ_SEARCH); else link counts are read by path.
  static std::unique_ptr<InotifyWatchSet> open(bool useFeed, bool mayOpenByHandle);
  ~InotifyWatchSet() override;

  std::optional<WatchId> watchItem(const std::string& path) override;
  std::optional<WatchId> watchTree(const std::string& path) override;
  // The same without the folder `excluded` and what is beneath it (a tree's own writes).
  std::optional<WatchId> watchTreeExcept(const std::string& path, const std::string& excluded);
  void unwatch(WatchId id) override;
  WatchReport drain() override;

  // Whether a folder of the tree could not be watched (the watch limit, no access) since it
  // was added: its later changes go unseen.
  bool treeMissesFolders(WatchId id) const;
  // Kernel watches held now; trees served by the change feed.
  size_t kernelWatches() const;

 private:
  struct KernelWatch;
  struct Tree;
  InotifyWatchSet(UniqueFd fd, bool useFeed, bool mayOpenByHandle);
  // Adds the kernel watch of `path` for `tree` and of every folder beneath it.
  void addTreeFolders(WatchId tree, const std::string& path);
  // Lets a kernel watch go once nothing uses it.
  void release(int wd);
  // A kernel watch the kernel has dropped (its item deleted, its volume unmounted).
  void forget(int wd);
  uint32_t itemNotes(KernelWatch& watch, uint32_t selfMask);

  const UniqueFd fd_;
  const bool useFeed_;
  const bool mayOpenByHandle_;
  mutable std::mutex mutex_;
  std::map<int, KernelWatch> kernel_;
  std::map<WatchId, int> items_;  // the kernel watch, -1 once dropped
  std::map<WatchId, Tree> trees_;
  WatchReport pending_;
  WatchId nextId_ = 0;
};

}  // namespace ha::macfs
