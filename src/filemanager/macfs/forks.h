#pragma once
// The forks of an item: the data fork (the file's content) and the resource fork, which
// Linux does not have: the fork store keeps it in the user.com.apple.ResourceFork attribute
// while it fits there and in an overflow store on the same volume, keyed by file handle,
// beyond that. Callers see one resource fork either way. Built by the forks family.
#include <cstdint>
#include <span>

#include "base/unique_fd.h"
#include "filemanager/macfs/item.h"

namespace ha::macfs {

enum class ForkKind : uint8_t { Data, Resource };

struct ForkSizes {
  uint64_t logical = 0;
  uint64_t physical = 0;  // bytes allocated on the volume
};

class Forks {
 public:
  virtual ~Forks() = default;
  // 0 and 0 for a fork the item does not have.
  virtual Result<ForkSizes> forkSizes(const Item& item, ForkKind fork) = 0;
  // A descriptor of the fork, close-on-exec, never through a final symbolic link. A
  // resource fork opened for writing is created when missing; the bytes written through
  // the descriptor reach the fork store when it is closed with closeFork.
  virtual Result<UniqueFd> openFork(const Item& item, ForkKind fork, bool forWriting) = 0;
  // Ends a fork opened by openFork; the resource fork's new bytes are stored now, and its
  // failure to store is reported here.
  virtual Status closeFork(const Item& item, ForkKind fork, UniqueFd fd) = 0;
  // Removes the resource fork; succeeds when there is none.
  virtual Status removeResourceFork(const Item& item) = 0;
};

}  // namespace ha::macfs
