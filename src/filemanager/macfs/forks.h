#pragma once
// Opening the forks of an item. The data fork is the file itself; the resource fork, which
// Linux does not have, is read and written whole through ResourceForkValue (resource_fork.h)
// and held in memory while it is open (core/open_forks.h). The transfers on an open
// descriptor are in fork_descriptors.h.
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "base/value.h"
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
  // A descriptor of the file, close-on-exec, never through a final symbolic link: for
  // reading, or for reading and writing. A folder is -1302 (notAFileErr).
  virtual Result<UniqueFd> openDataFork(const Item& item, bool forWriting) = 0;
  // The same by path, with the platform's open flags: `access` 1 read, 2 write, 3 both.
  virtual Result<UniqueFd> openFileAtPath(const std::string& path, int access) = 0;
  // A new file opened for reading and writing (never through a final link): exclusively,
  // or emptying one that is there when `truncate`. Its permissions are exactly `mode`.
  virtual Result<UniqueFd> createFileAtPath(const std::string& path, uint32_t mode, bool truncate) = 0;
  // The same, exclusively, in a folder the caller knows to hold no default ACL, which
  // would otherwise narrow `mode` as the umask does: where neither does, nothing is
  // corrected after the creation.
  virtual Result<UniqueFd> createFileWhereNoDefaultAcl(const std::string& path, uint32_t mode) {
    return createFileAtPath(path, mode, false);
  }
};

inline constexpr int kNotAFileErr = -1302;

}  // namespace ha::macfs
