#pragma once
// Paths that volume listing skips for a while (volumes that hung a probe): the list lives
// 5 seconds after its latest addition, then empties.
//
// Lock rule: mutex_ is a leaf, held for one addition or read.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace ha {

class TemporaryVolumeBlacklist {
 public:
  TemporaryVolumeBlacklist() = default;
  TemporaryVolumeBlacklist(const TemporaryVolumeBlacklist&) = delete;
  TemporaryVolumeBlacklist& operator=(const TemporaryVolumeBlacklist&) = delete;

  // Adds `path` once and starts the 5 seconds again.
  void add(std::string path);
  // The paths; none when the list is empty or its time ran out (then it empties).
  std::optional<std::vector<std::string>> paths();
  // Takes `source`'s paths and their time.
  void copyFrom(const TemporaryVolumeBlacklist& source);

 private:
  mutable Mutex mutex_;
  std::vector<std::string> paths_ GUARDED_BY(mutex_);
  double stamp_ GUARDED_BY(mutex_) = 0;  // steady-clock seconds of the latest addition
};

}  // namespace ha
