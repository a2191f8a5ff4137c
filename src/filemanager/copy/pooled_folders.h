#pragma once
// A folder's sub-folders copied side by side on the folder pool (folder_task_pool.h). Each
// sub-folder is a task with a record of its own, copied from its folder's (a child record):
// its own depth, reference path, note batch, checked folders, progress and counters, and its
// own copy buffers and token when it runs on another thread than its folder (the buffers are
// read into and written from by one fork copy at a time). The folder's thread waits for all
// of them before the folder's own information is applied, and adds each child's figures to
// its record in the order of the listing.
//
// The first failure, a progress check's cancel or skip among them, ends the whole copy: no
// task starts another file or folder once it is known, the folder's thread waits for those
// running, and the copy ends with that failure's code, error path and failed side. An
// exception in a task is logged and becomes that task's -2070.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/value.h"
#include "filemanager/copy/copy_status.h"
#include "filemanager/copy/folder_task_pool.h"
#include "filemanager/core/copy_params.h"

namespace ha::copy {

// What the tasks of one copy share: which record holds the copy's first failure. A task
// that fails claims it for its record; a group that finds it among its children hands it on
// to the folder's record and gives the failure back to the folder, so it climbs to the top
// as it was met.
class FolderTasks {
 public:
  // The copy's sub-folders go to `pool`.
  explicit FolderTasks(FolderTaskPool& pool = FolderTaskPool::shared()) : pool_(pool) {}
  FolderTaskPool& pool() const { return pool_; }
  // Whether `record`, which failed, holds the copy's first failure (it does if no other did).
  bool claimFirst(const CopyParams& record);
  bool holdsFirst(const CopyParams& record) const { return first_.load(std::memory_order_acquire) == &record; }
  // The first failure moved from `from` to `to` (the folder's record, which took it).
  void handOn(const CopyParams& from, const CopyParams& to);
  // Whether a task failed: then no task starts another file or folder.
  bool stopped() const { return first_.load(std::memory_order_acquire) != nullptr; }

 private:
  FolderTaskPool& pool_;
  std::atomic<const CopyParams*> first_{nullptr};
};

// The pool on which the copy this record describes copies its sub-folders, if it may: both
// managers this process's own local store, no lock or token of the caller's that serialises
// on purpose, no verification, no drop box, no synchronous writes and no in-process progress
// delegate (which is called from one thread), and a destination folder on a file system
// where items made side by side do not wait for each other: btrfs keeps a subvolume's items
// in one tree, where a 10,000-file copy ran 15-20 % slower side by side than on one thread.
// Anything else walks the tree on one thread (none). On xfs, each file made takes its
// folder's allocation group's inode header lock twice (made unnamed, then named), and with
// more threads than processors a holder waiting for its processor stalls the others: there
// the copy uses the pool within the processors this process may run on.
FolderTaskPool* folderPoolFor(const CopyParams& p, bool tokenOfItsOwn, bool hashVerification,
                              const std::string& destinationFolder);

// The code a task's walk ends with when another task of the copy failed first: never
// reported, the copy reports that failure.
inline constexpr int32_t kStoppedByAnotherTask = -2071;
// Done, or kStoppedByAnotherTask once another task of the copy failed, which ends this walk too.
inline CopyStatus stopOf(const CopyParams& p) {
  return p.folderTasks && p.folderTasks->stopped() ? CopyStatus::failed(kStoppedByAnotherTask) : CopyStatus();
}

// Copies `count` sub-folders on the pool, `copyOne(i, child)` copying the i-th with a child
// record of `p`. The children's figures, added up in the order of the listing, with the
// status that ends the folder: done, the copy's first failure when one of these children
// held it, else kStoppedByAnotherTask after a failure elsewhere. What the children found for
// the rest of the copy (alias files, a failed link, bytes not yet reported) goes to `p`.
CopyOutcome<CopyFigures> copyFoldersOnPool(size_t count, CopyParams& p,
                                           const std::function<CopyStatus(size_t, CopyParams&)>& copyOne);

}  // namespace ha::copy
