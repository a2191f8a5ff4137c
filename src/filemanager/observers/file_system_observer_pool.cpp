/*
 * Polls all observers of a pool from one thread, sharing a single watch set among them.
 * addObserver() starts the thread when none runs; each pass() works on a copy of the list, so
 * listMutex_ is free while observers are called. Removal takes two passes: one retires the marked
 * observer, the next erases it from the list.
 */
#include "filemanager/observers/file_system_observer_pool.h"

#include <algorithm>
#include <chrono>

#include "filemanager/macfs/linux_store.h"
#include "filemanager/observers/file_system_observer.h"

namespace {

// A pass every 0.5 s at least, looked at every 0.1 s: about one pass each 0.6 s.
constexpr auto kPassInterval = std::chrono::milliseconds(500);
constexpr auto kTurn = std::chrono::milliseconds(100);

}  // namespace

VLFFileSystemObserverPool::VLFFileSystemObserverPool(std::shared_ptr<ha::macfs::ChangeWatching> watching)
    : watching_(std::move(watching)) {}

VLFFileSystemObserverPool::~VLFFileSystemObserverPool() {
  {
    std::lock_guard lock(listMutex_);
    destroying_ = true;
  }
  wake_.notify_all();
  // Joined with listMutex_ released, because the thread needs that lock to see destroying_ and
  // return.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<VLFFileSystemObserverPool> VLFFileSystemObserverPool::sharedObserverPool() {
  static const auto pool = std::make_shared<VLFFileSystemObserverPool>(ha::macfs::linuxStore());
  return pool;
}

ha::macfs::WatchSet* VLFFileSystemObserverPool::watchSet() {
  std::lock_guard lock(watchSetMutex_);
  // A refused set leaves the pointer null, so the next call tries again; once made, the set is
  // kept as long as the pool.
  if (!watchSet_ && watching_) watchSet_ = watching_->newWatchSet();
  return watchSet_.get();
}

void VLFFileSystemObserverPool::addObserver(const std::shared_ptr<VLFFileSystemObserver>& observer) {
  std::lock_guard lock(listMutex_);
  observers_.push_back(observer);
  // Set under the list lock, so no pass can copy the observer, and perhaps retire it, before it
  // counts as monitoring.
  observer->setMonitoring(true);
  if (isObserving_ || destroying_) return;
  // A thread that decided to end has cleared isObserving_ under this lock and touches
  // nothing of the pool after: joining it here never waits long.
  if (thread_.joinable()) thread_.join();
  isObserving_ = true;
  thread_ = std::thread([this] { masterObserverThread(); });
}

void VLFFileSystemObserverPool::removeObserver(VLFFileSystemObserver& observer) {
  // The observer marked itself; the pass that finds the mark retires it.
  (void)observer;
  wake_.notify_all();
}

std::vector<std::shared_ptr<VLFFileSystemObserver>> VLFFileSystemObserverPool::observers() const {
  std::lock_guard lock(listMutex_);
  return observers_;
}

bool VLFFileSystemObserverPool::isObserving() const {
  std::lock_guard lock(listMutex_);
  return isObserving_;
}

void VLFFileSystemObserverPool::masterObserverThread() {
  std::vector<std::shared_ptr<VLFFileSystemObserver>> retired;
  auto lastPass = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(listMutex_);
      // The predicate looks only at destroying_, so another wake-up does not shorten the turn.
      if (wake_.wait_for(lock, kTurn, [&] { return destroying_; })) {
        isObserving_ = false;
        return;
      }
    }
    if (std::chrono::steady_clock::now() - lastPass < kPassInterval) continue;
    if (!pass(retired)) return;
    // Counted from the end of the pass, so a slow one is still followed by a pause of at least 0.5
    // s.
    lastPass = std::chrono::steady_clock::now();
  }
}

bool VLFFileSystemObserverPool::pass(std::vector<std::shared_ptr<VLFFileSystemObserver>>& retired) {
  std::vector<std::shared_ptr<VLFFileSystemObserver>> now;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& r : retired) std::erase(observers_, r);
    retired.clear();
    if (observers_.empty()) {
      isObserving_ = false;
      return false;
    }
    now = observers_;
  }
  ha::macfs::WatchSet* set = watchSet();
  // Drained once for all observers. Without a set the report is empty, but stopped observers are
  // still retired.
  const ha::macfs::WatchReport report = set ? set->drain() : ha::macfs::WatchReport{};
  for (const auto& observer : now) {
    if (observer->shouldStop()) {
      observer->retire();
      // Stays in observers_ until the next pass: after a lone observer stops, one pass retires it
      // and the following one finds the list empty and ends the thread.
      retired.push_back(observer);
      continue;
    }
    if (set) observer->receive(report, *set);
    observer->checkForChanges();
  }
  return true;
}
