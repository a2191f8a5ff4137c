#pragma once
// The forks a session has open, by 16-bit reference number (never 0; a number is checked
// against the session's own table, so one session cannot reach another's forks). A data
// fork is a descriptor of the file; a resource fork is the item's one resource image
// (below), shared by every open of that item's resource fork in the process, by number or
// by descriptor, from any session. Each fork keeps its own mark and its one read-ahead
// block (a prefetch made at an absolute offset, served only to a read at that offset).
//
// Locks: the table's mutex (a leaf, held only to add, find or take an entry), then one
// fork's mutex (held for one transfer), then its image's store mutex (held for one store),
// then its image's mutex, then the budget's or the deferred stores' (leaves). The images'
// registry mutex is taken before an image's mutexes, never after them.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "base/value.h"
#include "filemanager/core/session_descriptors.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {
class Store;
}

namespace ha {

// One item's resource fork while any open holds it: a memory file that every open of the
// fork reads and writes, so that a read sees every write at once. An open by path gets the
// memory file opened again (an offset of its own). A changed image is stored back to the fork
// store a short while after it changed (deferred_image_stores.h), when any of its opens
// closes (so at the latest with the last), and when flushed: what a client was told it wrote
// is never held in memory only for longer than that while. It never grows past kLimit: a
// write or size beyond it answers -34 (dskFulErr) and allocates nothing; nor past the
// agent's budget for images (resource_image_budget.h): -108 (memFullErr) and nothing held.
class ResourceImage : public std::enable_shared_from_this<ResourceImage> {
 public:
  // 16 MiB: the offsets of the classic resource map (24 bits) address no more.
  static constexpr uint64_t kLimit = uint64_t(16) << 20;

  // `charged`: what the budget already gave for the bytes `memory` holds; `store` is where
  // the deferred stores put the image.
  ResourceImage(macfs::ItemRef item, UniqueFd memory, uint64_t charged, std::shared_ptr<macfs::Store> store)
      : item_(item), memory_(std::move(memory)), charged_(charged), store_(std::move(store)) {}
  ~ResourceImage();
  ResourceImage(const ResourceImage&) = delete;
  ResourceImage& operator=(const ResourceImage&) = delete;

  // Up to `count` bytes at `offset` (fewer at the end, none past it).
  macfs::Result<Bytes> read(uint64_t offset, uint64_t count);
  macfs::Result<uint64_t> write(uint64_t offset, std::span<const uint8_t> bytes);
  macfs::Status resize(uint64_t size);
  macfs::Result<uint64_t> size();
  // Whether `count` more bytes at `offset` stay within the limit.
  static bool fits(uint64_t offset, uint64_t count) { return offset <= kLimit && count <= kLimit - offset; }
  // Room for a write of `count` bytes at `offset` through a descriptor of the image: the
  // limit's and the budget's refusals as for write().
  macfs::Status makeRoom(uint64_t offset, uint64_t count);
  // The memory file opened again, for a descriptor of the fork.
  macfs::Result<UniqueFd> openDescriptor(bool writable);
  // Says that the image changed through such a descriptor: written, or given this size.
  void noteChanged();
  void noteResized(uint64_t size);
  // Says that a descriptor may have written it without asking for room (the copy engine
  // writes to one directly): the charge follows the size the image has now.
  void noteWrittenDirectly();
  // Stores a changed image; the store's failure is the result (the image stays changed).
  macfs::Status flush(macfs::Store& store);
  // The deferred store, on the stores' thread: a failure stays for the next change or the
  // close to meet.
  void storeDeferred();

 private:
  // Under mutex_: the charge grown to `end` bytes, when the budget has them.
  macfs::Status chargeUpTo(uint64_t end);
  // Under mutex_: the charge brought to `size` bytes, up or down, whatever the room.
  void chargeExactly(uint64_t size);
  // Under mutex_: a change, stored within the store delay.
  void changed();

  std::mutex storing_;  // one store at a time, so stores land in the order of their copies
  std::mutex mutex_;
  const macfs::ItemRef item_;  // what the image is stored back to
  UniqueFd memory_;
  uint64_t charged_;  // of the budget, at least the memory file's size
  const std::shared_ptr<macfs::Store> store_;
  bool dirty_ = false;
  bool storeDue_ = false;  // a deferred store is waiting
};

// The item's resource image (keyed by volume and inode), shared while any open holds it.
// `load` gives the item's reference and its stored fork when no open holds an image yet; a
// stored fork larger than the budget has free is not loaded: -108. `store` is where changes
// are stored while the image is open.
macfs::Result<std::shared_ptr<ResourceImage>> openResourceImage(
    uint64_t volume, uint64_t inode, const std::function<macfs::Result<std::pair<macfs::ItemRef, Bytes>>()>& load,
    std::shared_ptr<macfs::Store> store);
// One open of the image ends: a changed image is stored, and the store's failure is the result.
macfs::Status closeResourceImage(ResourceImage& image, macfs::Store& store);

struct Prefetch {
  uint64_t offset = 0;
  uint64_t count = 0;
  std::future<std::pair<int32_t, Bytes>> result;  // code and bytes of the pread
};

struct OpenFork {
  SessionDescriptors::Place place;        // its place under the session's cap of descriptors
  bool resource = false;
  bool writable = false;
  UniqueFd fd;                            // data fork
  std::shared_ptr<ResourceImage> image;   // resource fork
  uint64_t mark = 0;
  std::optional<Prefetch> prefetch;
  std::mutex mutex;
};

class OpenForks {
 public:
  // The new fork's number; 0 when all 32767 numbers are taken.
  [[nodiscard]] int16_t add(std::shared_ptr<OpenFork> fork);
  std::shared_ptr<OpenFork> find(int16_t number) const;
  // Takes the fork out of the table; null when the number is not open.
  std::shared_ptr<OpenFork> take(int16_t number);
  std::vector<int16_t> numbers() const;

 private:
  mutable std::mutex mutex_;
  int16_t last_ = 0;
  std::map<int16_t, std::shared_ptr<OpenFork>> open_;
};

// The descriptors a session opened by path (closed with the session). A descriptor of a
// resource fork is a descriptor of the item's resource image.
struct OpenFileRef {
  std::shared_ptr<ResourceImage> image;
  bool writable = false;
  SessionDescriptors::Place place;  // under the session's cap of descriptors
};
class OpenFileRefs {
 public:
  void add(int fd, OpenFileRef ref) {
    std::lock_guard lock(mutex_);
    open_[fd] = std::move(ref);
  }
  // What the descriptor is, when the session opened it; it leaves the table.
  std::optional<OpenFileRef> take(int fd) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    if (it == open_.end()) return std::nullopt;
    auto ref = std::move(it->second);
    open_.erase(it);
    return ref;
  }
  // The image behind a descriptor of a resource fork; null for any other descriptor.
  std::shared_ptr<ResourceImage> imageOf(int fd) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    return it == open_.end() ? nullptr : it->second.image;
  }
  bool contains(int fd) const {
    std::lock_guard lock(mutex_);
    return open_.contains(fd);
  }
  std::vector<int> all() const {
    std::lock_guard lock(mutex_);
    std::vector<int> fds;
    for (const auto& [fd, r] : open_) fds.push_back(fd);
    return fds;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, OpenFileRef> open_;
};

// Ends a fork taken out of a table: drops its read-ahead block and, for a resource fork,
// closes its open of the image (the last stores a changed image). The store's failure is
// the result (the stored fork then stays as it was).
macfs::Status closeOpenFork(OpenFork& fork, macfs::Store& store);

// Closes a descriptor taken out of a table, and its open of a resource image. The failure of
// either is the result.
macfs::Status closeOpenFileRef(int fd, const OpenFileRef& ref, macfs::Store& store);

}  // namespace ha
