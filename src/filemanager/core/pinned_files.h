#pragma once
// The temporary files the client pinned: paths, each once, in the order pinned. Removing
// them from disk is the paths family's (a removal unpins the path). Thread-safe.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace ha {

class PinnedFiles {
 public:
  void pin(const std::string& path) {
    MutexLock lock(mutex_);
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
  void unpin(const std::string& path) {
    MutexLock lock(mutex_);
    std::erase(paths_, path);
  }
  std::vector<std::string> snapshot() const {
    MutexLock lock(mutex_);
    return paths_;
  }
  void clear() {
    MutexLock lock(mutex_);
    paths_.clear();
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> paths_ GUARDED_BY(mutex_);
};

}  // namespace ha
