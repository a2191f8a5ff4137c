#pragma once
// The bounded registry of the items this process has named: for each item (volume key and
// inode) a slot number and the path it was last seen at. It serves two purposes: it is the
// reference itself where the volume gives no file handles or the process may not open by
// handle, and it is the last-known-path hint for handle references the kernel cannot
// connect to a path. It lives in memory only: registry references do not outlive the
// process. When full, the item remembered longest ago is forgotten first. Thread-safe.
//
// Collecting a folder remembers every entry, so a folder larger than the registry replaces
// one entry for each it remembers: the entries live in a ring in the order they came (the
// slots in use are always one run of consecutive numbers), found by item through an open
// addressing index of ring positions, and a reused place keeps its path's memory. Both grow
// with use up to the bound.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ha::macfs {

class ReferenceRegistry {
 public:
  struct Entry {
    uint64_t volume = 0;
    uint64_t inode = 0;
    std::string path;
  };

  explicit ReferenceRegistry(size_t capacity = 65536);

  // The item's slot (the same one while it is remembered), now remembered at `path`.
  // Slots are never 0.
  uint32_t remember(uint64_t volume, uint64_t inode, const std::string& path);
  std::optional<Entry> find(uint32_t slot) const;
  std::optional<std::string> lastPath(uint64_t volume, uint64_t inode) const;

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // A ring position with its item's hash, so that probing reads the ring only on a match.
  struct Place {
    uint32_t position = kEmpty;
    uint32_t hash = 0;
  };
  // The index place holding the item's ring position, or the empty place where it would go.
  size_t indexPlace(uint64_t volume, uint64_t inode, uint32_t hash) const;
  void growIndex();
  void forgetOldest();
  uint32_t slotOf(uint64_t sequence) const;

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> ring_;  // the entry numbered `sequence` at sequence % capacity_
  std::vector<Place> index_;  // a power of two places, at most half of them used
  uint64_t oldest_ = 0, next_ = 0;  // the sequence numbers in use: [oldest_, next_)
};

}  // namespace ha::macfs
