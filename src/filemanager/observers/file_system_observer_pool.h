#pragma once
// VLFFileSystemObserverPool: the observers one file manager polls, with the one watch set
// they share and one thread that makes a pass about every 0.6 s: it drains the watch set,
// hands each observer its part and checks it. The thread starts with the first observer
// added while none runs and ends one pass after its list became empty.
//
// Thread safety: add and remove from any thread. The list lock is a leaf, except that the
// pass releases it before it touches an observer; deciding to end and the add's test of
// whether a thread runs happen under it, so no observer is ever left in a list that no
// thread polls.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/vlb_object.h"
#include "filemanager/macfs/change_watching.h"

class VLFFileSystemObserver;

class VLFFileSystemObserverPool : public VLBObject {
 public:
  // Watches through `watching` (the manager's store); the watch set is made on first use.
  explicit VLFFileSystemObserverPool(std::shared_ptr<ha::macfs::ChangeWatching> watching);
  // Ends the thread (within one turn) and waits for it.
  ~VLFFileSystemObserverPool() override;

  // The process-wide pool, made on first use over the Linux store; only observers made
  // without a pool use it.
  static std::shared_ptr<VLFFileSystemObserverPool> sharedObserverPool();

  void addObserver(const std::shared_ptr<VLFFileSystemObserver>& observer);
  // Marks a monitoring observer to stop; the next pass retires it.
  void removeObserver(VLFFileSystemObserver& observer);

  std::vector<std::shared_ptr<VLFFileSystemObserver>> observers() const;
  bool isObserving() const;
  // The watch set, made on first use; null while the system refuses one.
  ha::macfs::WatchSet* watchSet();

 private:
  void masterObserverThread();
  // One pass; false when the list is empty and the thread is to end.
  bool pass(std::vector<std::shared_ptr<VLFFileSystemObserver>>& retired);

  const std::shared_ptr<ha::macfs::ChangeWatching> watching_;
  std::mutex watchSetMutex_;  // a leaf: making the set
  std::unique_ptr<ha::macfs::WatchSet> watchSet_;

  mutable std::mutex listMutex_;
  std::condition_variable wake_;  // the destructor's call
  std::vector<std::shared_ptr<VLFFileSystemObserver>> observers_;
  bool isObserving_ = false;
  bool destroying_ = false;
  std::thread thread_;
};
