/*
 * Turns the watch reports of a pool into accumulated change flags for one path. start() places the
 * watches and joins the pool; at each pass receive() sets the raw notes aside and
 * checkForChanges() moves them into changes_, which takeChanges() empties. stop() drops the
 * watches at once but only marks the observer, and monitoring ends when the pool calls retire().
 */
#include "filemanager/observers/file_system_observer.h"

#include <utility>

#include "filemanager/observers/file_system_observer_pool.h"
#include "filemanager/observers/observer_notifications.h"

VLFFileSystemObserver::VLFFileSystemObserver(std::string path, const std::shared_ptr<VLFFileSystemObserverPool>& pool)
    : path_(std::move(path)), pool_(pool), usesSharedPool_(!pool) {}

VLFFileSystemObserver::VLFFileSystemObserver(std::string path) : VLFFileSystemObserver(std::move(path), nullptr) {}

VLFFileSystemObserver::~VLFFileSystemObserver() { endWatches(); }

// A borrowed pool that has gone gives null, not the shared pool; usesSharedPool_ keeps the two
// cases apart.
std::shared_ptr<VLFFileSystemObserverPool> VLFFileSystemObserver::pool() const {
  return usesSharedPool_ ? VLFFileSystemObserverPool::sharedObserverPool() : pool_.lock();
}

bool VLFFileSystemObserver::start() {
  if (isMonitoring_) return true;
  auto pool = this->pool();
  ha::macfs::WatchSet* set = pool ? pool->watchSet() : nullptr;
  if (!set) return false;
  {
    std::lock_guard lock(lock_);
    if (!itemWatch_) itemWatch_ = set->watchItem(path_);
    if (!itemWatch_) return false;
    // A deep observer of anything but a folder watches only the item.
    if (isDeep_ && !treeWatch_) treeWatch_ = set->watchTree(path_);
    // Backdated by the whole hold-off, so the first change beneath the folder is recorded at the
    // first pass that sees it.
    lastChange_ = Clock::now() - kStreamHoldOff;
  }
  pool->addObserver(shared_from_this());
  return true;
}

void VLFFileSystemObserver::stop() {
  if (!isMonitoring_) return;
  shouldStop_ = true;
  endWatches();
  if (auto pool = this->pool()) pool->removeObserver(*this);
}

void VLFFileSystemObserver::endWatches() {
  std::optional<ha::macfs::WatchId> item, tree;
  {
    std::lock_guard lock(lock_);
    // Taking the ids out under the lock gives each to one caller, so stop(), the destructor and
    // receive() cannot end the same watch twice.
    item = std::exchange(itemWatch_, std::nullopt);
    tree = std::exchange(treeWatch_, std::nullopt);
  }
  if (!item && !tree) return;
  auto pool = this->pool();
  ha::macfs::WatchSet* set = pool ? pool->watchSet() : nullptr;
  if (!set) return;  // the pool and its set are gone, and the watches with them
  if (item) set->unwatch(*item);
  if (tree) set->unwatch(*tree);
}

void VLFFileSystemObserver::retire() {
  isMonitoring_ = false;
  shouldStop_ = false;
}

void VLFFileSystemObserver::receive(const ha::macfs::WatchReport& report, ha::macfs::WatchSet& set) {
  bool volumeGone = false;
  {
    std::lock_guard lock(lock_);
    if (itemWatch_)
      if (auto it = report.itemNotes.find(*itemWatch_); it != report.itemNotes.end()) received_ |= it->second;
    if (treeWatch_ && report.changedTrees.count(*treeWatch_)) fsStreamChangeDetected_ = true;
    volumeGone = (received_ & ha::macfs::kNoteRevoke) && treeWatch_;
  }
  if (!volumeGone) return;
  // The volume is gone: its feed has nothing more to say, and holding it would keep it running.
  std::optional<ha::macfs::WatchId> tree;
  {
    std::lock_guard lock(lock_);
    // Taken afresh, since stop() may have ended the tree watch while the lock was free.
    tree = std::exchange(treeWatch_, std::nullopt);
  }
  if (tree) set.unwatch(*tree);
}

uint32_t VLFFileSystemObserver::checkForChanges() {
  // What was received stays in place during a pause and is recorded by the first check after
  // resume().
  if (isPaused_) return 0;
  bool changed = false;
  uint32_t flags;
  {
    std::lock_guard lock(lock_);
    const auto now = Clock::now();
    // The hold-off is measured from the change recorded before this check.
    if (fsStreamChangeDetected_ && now - lastChange_ >= kStreamHoldOff) {
      // With the last change at 10 s and a report from beneath at 12 s, the mark waits until the
      // first check from 15 s on.
      fsStreamChangeDetected_ = false;
      changes_ |= ha::macfs::kNoteWrite;
      changed = true;
    }
    if (received_) {
      changes_ |= std::exchange(received_, 0);
      changed = true;
    }
    // Notes of the item itself restart the hold-off too, and so push back a waiting change from
    // beneath.
    if (changed) lastChange_ = now;
    flags = changes_;
  }
  // Only newly recorded changes are announced, while the answer also carries older flags not yet
  // taken.
  if (changed) notifyChange();
  return flags;
}

void VLFFileSystemObserver::forceChanges(uint32_t flags) {
  if (isPaused_) return;
  {
    std::lock_guard lock(lock_);
    lastChange_ = Clock::now();
    changes_ |= flags;
  }
  notifyChange();
}

uint32_t VLFFileSystemObserver::takeChanges() {
  std::lock_guard lock(lock_);
  return std::exchange(changes_, 0);
}

uint32_t VLFFileSystemObserver::changes() const {
  std::lock_guard lock(lock_);
  return changes_;
}

void VLFFileSystemObserver::notifyChange() {
  if (postNotifications_) ha::postObserverChange(shared_from_this());
}
