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
#include <mutex>
#include <string>

#include "base/value.h"
#include "filemanager/core/copy_params.h"

namespace ha::copy {

// What the tasks of one copy share.
class FolderTasks {
 public:
  // Keeps the first failure (code and the task's failure fields) and stops the copy.
  void fail(int32_t code, const CopyParams& task);
  // 0 while no task failed; then the first failure's code.
  int32_t stopCode() const;
  // The first failure's fields into `p`; its code.
  int32_t takeFailure(CopyParams& p) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  int32_t code_ = 0;
  std::shared_ptr<Value> errorPath_;
  int8_t sourceFailed_ = 0, destinationFailed_ = 0;
};

// Whether the copy this record describes may copy its sub-folders on the pool: both managers
// this process's own local store, no lock or token of the caller's that serialises on
// purpose, no verification, no drop box, no synchronous writes and no in-process progress
// delegate (which is called from one thread), and a destination folder on a file system
// where items made side by side do not wait for each other: btrfs keeps a subvolume's items
// in one tree, where a 10,000-file copy ran 15-20 % slower side by side than on one thread.
// Anything else walks the tree on one thread.
bool mayCopyFoldersOnPool(const CopyParams& p, bool tokenOfItsOwn, bool hashVerification,
                          const std::string& destinationFolder);

// 0, or the first failure's code of another task of the copy, which ends this walk too.
inline int32_t stopCodeOf(const CopyParams& p) { return p.folderTasks ? p.folderTasks->stopCode() : 0; }

// Copies `count` sub-folders on the pool, `copyOne(i, child)` copying the i-th with a child
// record of `p`, and adds the children's figures to `p`: 0, or the copy's first failure with
// its fields in `p`.
int32_t copyFoldersOnPool(size_t count, CopyParams& p, const std::function<int32_t(size_t, CopyParams&)>& copyOne);

}  // namespace ha::copy
