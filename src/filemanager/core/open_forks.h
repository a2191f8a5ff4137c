#pragma once
// The forks a session has open, by 16-bit reference number (never 0; a number is checked
// against the session's own table, so one session cannot reach another's forks). A data
// fork is a descriptor of the file; a resource fork is an in-memory image of the fork,
// shared by every open of that file's resource fork in the process and written back to the
// fork store whenever one of those opens closes. Each fork keeps its own mark and its one
// read-ahead block (a prefetch made at an absolute offset, served only to a read at that
// offset).
//
// Locks: the table's mutex (a leaf, held only to add, find or take an entry), then one
// fork's mutex (held for one transfer), then its image's mutex.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "base/value.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {
class Store;
}

namespace ha {

// One file's resource fork while it is open. `dirty` says that the bytes changed since
// they were last written back.
struct ResourceImage {
  std::mutex mutex;
  macfs::ItemRef item;
  Bytes bytes;
  bool dirty = false;
};

// The resource image of an item, shared while any open holds it (keyed by volume and
// inode); `load` reads the stored fork the first time.
std::shared_ptr<ResourceImage> sharedResourceImage(uint64_t volume, uint64_t inode,
                                                   const std::function<macfs::Result<ResourceImage*>(ResourceImage&)>& load,
                                                   int32_t* error);

struct Prefetch {
  uint64_t offset = 0;
  uint64_t count = 0;
  std::future<std::pair<int32_t, Bytes>> result;  // code and bytes of the pread
};

struct OpenFork {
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
  int16_t add(std::shared_ptr<OpenFork> fork);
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
// resource fork is a memory file holding the fork, written back to the item when closed.
struct OpenFileRef {
  std::optional<macfs::ItemRef> resourceOf;
  bool writable = false;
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

// Ends a fork taken out of a table: drops its read-ahead block and, for a resource fork
// that changed, writes the image back to the store. The store's failure is the result
// (the stored fork then stays as it was).
macfs::Status closeOpenFork(OpenFork& fork, macfs::Store& store);

// Closes a descriptor taken out of a table; a changed resource fork is written back first.
// The failure of either is the result.
macfs::Status closeOpenFileRef(int fd, const OpenFileRef& ref, macfs::Store& store);

}  // namespace ha
