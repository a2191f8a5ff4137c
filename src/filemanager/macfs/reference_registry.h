#pragma once
// The bounded registry of the items this process has named: for each item (volume key and
// inode) a slot number and the path it was last seen at. It serves two purposes: it is the
// reference itself where the volume gives no file handles or the process may not open by
// handle, and it is the last-known-path hint for handle references the kernel cannot
// connect to a path. It lives in memory only: registry references do not outlive the
// process. When full, the item remembered longest ago is forgotten first. Thread-safe.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ha::macfs {

class ReferenceRegistry {
 public:
  struct Entry {
    uint64_t volume = 0;
    uint64_t inode = 0;
    std::string path;
  };

  explicit ReferenceRegistry(size_t capacity = 65536) : capacity_(capacity) {}

  // The item's slot (the same one while it is remembered), now remembered at `path`.
  // Slots are never 0.
  uint32_t remember(uint64_t volume, uint64_t inode, const std::string& path);
  std::optional<Entry> find(uint32_t slot) const;
  std::optional<std::string> lastPath(uint64_t volume, uint64_t inode) const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  uint32_t nextSlot_ = 1;
  std::unordered_map<uint32_t, Entry> entries_;
  struct ItemHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& item) const {
      return std::hash<uint64_t>()(item.first * 0x9E3779B97F4A7C15ull ^ item.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, ItemHash> byItem_;
  std::deque<uint32_t> order_;  // slots, oldest first
};

}  // namespace ha::macfs
