#pragma once
// The temporary files the client pinned: paths, each once, in the order pinned. Removing
// them from disk is the paths family's (a removal unpins the path). Thread-safe.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ha {

class PinnedFiles {
 public:
  void pin(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
  void unpin(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase(paths_, path);
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace ha
