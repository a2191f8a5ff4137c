#pragma once
// A file manager's settings: one immutable snapshot, replaced whole, so any thread may read
// them while the session's thread changes them, a reader never sees half of a change and a
// change never loses another one.
//
// Lock rule: mutex_ is held only to copy or swap the pointer, and over an update's edit.
// An old snapshot (and a snapshot tracker it alone held) is let go after the lock.
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "filemanager/core/settings.h"

namespace ha {

class SettingsSlot {
 public:
  explicit SettingsSlot(FileManagerSettings initial)
      : settings_(std::make_shared<const FileManagerSettings>(std::move(initial))) {}
  SettingsSlot(const SettingsSlot&) = delete;
  SettingsSlot& operator=(const SettingsSlot&) = delete;

  // The settings now: hold the snapshot for the values of one operation.
  std::shared_ptr<const FileManagerSettings> get() const;
  // Copies the settings, lets `edit` change the copy and puts it in place whole. Updates
  // are serialised; `edit` runs under the lock, so it must not reach this slot.
  void update(const std::function<void(FileManagerSettings&)>& edit);
  // Puts `settings` in place whole (another manager's snapshot, shared).
  void replace(std::shared_ptr<const FileManagerSettings> settings);

 private:
  friend class AccountLists;  // names mutex_ in its lock order
  mutable Mutex mutex_;
  std::shared_ptr<const FileManagerSettings> settings_ GUARDED_BY(mutex_);
};

}  // namespace ha
