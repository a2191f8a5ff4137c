/*
 * Holds a short-lived list of paths under one time stamp, which each addition renews for the whole
 * list and which a read checks, so expiry needs no timer.
 */
#include "filemanager/core/temporary_volume_blacklist.h"

#include <algorithm>
#include <chrono>

namespace ha {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void TemporaryVolumeBlacklist::add(std::string path) {
  MutexLock lock(mutex_);
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
  // Renewed for a duplicate path too.
  stamp_ = steadySeconds();
}

std::optional<std::vector<std::string>> TemporaryVolumeBlacklist::paths() {
  MutexLock lock(mutex_);
  if (paths_.empty()) return std::nullopt;
  // Additions at seconds 10 and 14 both last through 19; a later read clears them together.
  if (steadySeconds() - stamp_ > 5.0) {
    paths_.clear();
    return std::nullopt;
  }
  return paths_;
}

void TemporaryVolumeBlacklist::copyFrom(const TemporaryVolumeBlacklist& source) {
  if (&source == this) return;
  // One lock at a time: the source's for the copy, then this one's (it stays a leaf).
  std::vector<std::string> paths;
  double stamp = 0;
  {
    MutexLock lock(source.mutex_);
    paths = source.paths_;
    stamp = source.stamp_;
  }
  MutexLock lock(mutex_);
  paths_ = std::move(paths);
  // The source's stamp is kept, so copying does not extend the paths' life.
  stamp_ = stamp;
}

}  // namespace ha
