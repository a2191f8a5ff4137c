#pragma once
// Whether an item is the root of a mount: the collectors mark such folders for the client
// (its desktop shows them as mounted volumes).
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class MountRoots {
 public:
  virtual ~MountRoots() = default;
  // Whether the item at `path` itself (a final link is not followed) is the root of a
  // mount. A btrfs subvolume that is not mounted has a device of its own but is no mount
  // root. Darwin errno when the item cannot be looked at.
  virtual Result<bool> isMountRoot(const std::string& path) = 0;
};

}  // namespace ha::macfs
