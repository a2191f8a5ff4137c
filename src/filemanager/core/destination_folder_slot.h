#pragma once
// What a destination manager keeps of the folder copies last went into (the copy engine's
// cache, copy/destination_folder_cache.h): the folder, its catalog record and the date up
// to which it may be reused. Each step of the cache runs under the slot's lock,
// the collection included, so that copies into one folder side by side collect it once.
#include <mutex>
#include <optional>
#include <string>

#include "filemanager/macfs/native_records.h"

namespace ha {

struct DestinationFolderEntry {
  std::string folder;
  double date = 0;          // seconds since 2001
  FSCatalogInfo catalog{};  // as collected, native
};

class DestinationFolderSlot {
 public:
  // Runs `step` on the entry (none: nothing cached) with the lock held; what it answers.
  template <class Step>
  auto update(Step&& step) {
    std::lock_guard lock(mutex_);
    return step(entry_);
  }

 private:
  std::recursive_mutex mutex_;  // a copy may reach the cache again from inside a step
  std::optional<DestinationFolderEntry> entry_;
};

}  // namespace ha
