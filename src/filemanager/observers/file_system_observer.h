#pragma once
// VLFFileSystemObserver: one watched path. A shallow observer watches the item itself; a deep
// observer of a folder also watches everything beneath it. Changes accumulate as the
// platform's vnode notes (macfs/change_watching.h) until they are cleared.
//
// Watches are placed by start(), on the calling thread, so nothing made after the add goes
// unseen. The observer's pool drains them at each pass (about every 0.6 s) and hands each
// observer what concerns it (receive), then checks it (checkForChanges). A change beneath a
// deep observer's folder is recorded as 0x02 no sooner than 5 s after the last recorded
// change: it waits for the first pass after that hold-off rather than being dropped.
//
// Thread safety: every member may be called from any thread; the changes, what was received
// and the timestamp are kept under the observer's own lock, held for no call outside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/vlb_object.h"
#include "filemanager/macfs/change_watching.h"

class VLFFileSystemObserverPool;

class VLFFileSystemObserver : public VLBObject, public std::enable_shared_from_this<VLFFileSystemObserver> {
 public:
  using Clock = std::chrono::steady_clock;
  // A report from beneath a deep folder waits this long after the last recorded change.
  static constexpr std::chrono::seconds kStreamHoldOff{5};

  // initForPath:withPool: (the pool is borrowed: its owner keeps it longer than its
  // observers are polled); initForPath: polls in the process-wide shared pool.
  VLFFileSystemObserver(std::string path, const std::shared_ptr<VLFFileSystemObserverPool>& pool);
  explicit VLFFileSystemObserver(std::string path);
  ~VLFFileSystemObserver() override;

  // YES when watching (at once when already monitoring). NO when the path cannot be watched
  // or the pool has no watch set; the observer then never reports a change.
  bool start();
  // Ends the watches and asks the pool to retire the observer at its next pass. Harmless
  // when not monitoring (the manager calls it once more when it ends).
  virtual void stop();
  void pause() { isPaused_ = true; }
  void resume() { isPaused_ = false; }

  // The pool's thread: takes what the report drained from the pool's `set` holds for this
  // observer. (The pool hands its set over: its thread never takes a reference to the pool.)
  void receive(const ha::macfs::WatchReport& report, ha::macfs::WatchSet& set);
  // Records what was received (nothing while paused) and answers the flags.
  uint32_t checkForChanges();
  // Adds flags as a recorded change; ignored while paused.
  void forceChanges(uint32_t flags);
  // The flags as they were, cleared in the same step.
  uint32_t takeChanges();

  uint32_t changes() const;

  const std::string& monitoredPath() const { return path_; }
  void setDeep(bool deep) { isDeep_ = deep; }
  bool shouldStop() const { return shouldStop_; }
  void setPostNotificationsOnChange(bool on) { postNotifications_ = on; }

  // The pool's side of the life cycle.
  void setMonitoring(bool on) { isMonitoring_ = on; }
  // Retired by the pool: no longer monitoring, no longer asked to stop.
  void retire();

 private:
  std::shared_ptr<VLFFileSystemObserverPool> pool() const;
  void endWatches();
  void notifyChange();

  const std::string path_;
  const std::weak_ptr<VLFFileSystemObserverPool> pool_;  // expired and never set: the shared pool
  const bool usesSharedPool_;
  std::atomic<bool> isDeep_{false}, isMonitoring_{false}, isPaused_{false}, shouldStop_{false};
  std::atomic<bool> postNotifications_{false};

  mutable std::mutex lock_;
  uint32_t changes_ = 0;
  uint32_t received_ = 0;               // notes drained but not yet recorded
  bool fsStreamChangeDetected_ = false;  // something beneath changed, not yet recorded
  Clock::time_point lastChange_{};
  std::optional<ha::macfs::WatchId> itemWatch_, treeWatch_;
};
