#pragma once
// The bounded pool the tree copy hands its sub-folders to: a few worker threads for the
// whole process, started with the first task, so that the copies of different folders
// overlap their I/O and use more than one core while the number of threads stays fixed
// however many copies run.
//
// Tasks belong to a group, made by the thread that walks a folder. wait() runs the group's
// tasks no worker has taken yet on the waiting thread itself and then waits for those a
// worker took: a thread waits only for tasks below it in the tree, each of which runs, so
// nested waits never deadlock and a copy progresses even while every worker serves another.
// A task must not throw.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <pthread.h>

#include <mutex>
#include <vector>

namespace ha::copy {

class FolderTaskPool {
 public:
  class Group;

  // The process's pool: min(4, hardware threads) workers, none before the first task.
  static FolderTaskPool& shared();
  // A second one for copies whose threads beyond the processors this process may run on (a
  // taskset or a cpuset narrows them) only queue up on a lock: min(4, those processors).
  static FolderTaskPool& withinProcessors();
  explicit FolderTaskPool(size_t workers) : workers_(workers) {}
  FolderTaskPool(const FolderTaskPool&) = delete;
  FolderTaskPool& operator=(const FolderTaskPool&) = delete;
  ~FolderTaskPool();

  // A worker's stack: a task may walk a tree as deep as the copy allows (200 folders) on it,
  // its sub-folders' tasks run by itself while it waits. Measured: 840 KiB for 200 such
  // levels with a file in each, ACLs and attributes kept (640 KiB walked without the pool);
  // the rest is room for the deepest item's own calls.
  static constexpr size_t kWorkerStackBytes = size_t(2) << 20;
  size_t startedWorkers() const;

 private:
  void post(Group& group);
  void workerLoop();

  const size_t workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Group*> queue_;  // one entry a task not yet run, oldest first
  std::vector<pthread_t> started_;
  bool stopping_ = false;
};

class FolderTaskPool::Group {
 public:
  explicit Group(FolderTaskPool& pool) : pool_(pool) {}
  ~Group() { wait(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void add(std::function<void()> task);
  // Runs the tasks no worker took, then waits until the taken ones have ended.
  void wait();

 private:
  friend class FolderTaskPool;
  FolderTaskPool& pool_;
  std::deque<std::function<void()>> pending_;  // under the pool's lock
  size_t taken_ = 0;                           // taken by workers and not ended; under the pool's lock
  std::condition_variable ended_;
};

}  // namespace ha::copy
