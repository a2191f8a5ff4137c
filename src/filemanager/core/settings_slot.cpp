#include "filemanager/core/settings_slot.h"

#include <utility>

namespace ha {

std::shared_ptr<const FileManagerSettings> SettingsSlot::get() const {
  MutexLock lock(mutex_);
  return settings_;
}

void SettingsSlot::update(const std::function<void(FileManagerSettings&)>& edit) {
  std::shared_ptr<const FileManagerSettings> old;
  {
    MutexLock lock(mutex_);
    auto changed = std::make_shared<FileManagerSettings>(*settings_);
    edit(*changed);
    old = std::exchange(settings_, std::move(changed));
  }
  // `old` is let go here, outside the lock.
}

void SettingsSlot::replace(std::shared_ptr<const FileManagerSettings> settings) {
  {
    MutexLock lock(mutex_);
    settings_.swap(settings);
  }
  // `settings` now holds the old snapshot, let go here, outside the lock.
}

}  // namespace ha
