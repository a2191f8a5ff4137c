#pragma once
// Extended attributes under the names the client uses. The client's name N is stored as
// the Linux attribute user.N; the agent's own metadata lives under trusted.halvoagent.*,
// which no listing shows and no client name reaches, and so do the security.* and system.*
// attributes of Linux. Two names are served by the metadata layer instead:
//
//   com.apple.FinderInfo     the item's Finder info (metadata.h): 32 zero bytes read as
//                            absent; a value of another length than 32 is refused with 34
//                            (ERANGE), as the client's own volumes refuse it
//   com.apple.ResourceFork   the resource fork, read and written whole (resource_fork.h)
//
// Linux refuses user.* attributes on a symbolic link, so a link's own attributes
// (LinkMode::Link) live under trusted.halvoagent.xattr.N, its Finder info where the
// metadata layer keeps it; a link has no resource fork of its own.
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/item.h"

namespace ha::macfs {

// Whether a call acts on a final symbolic link itself or on what it points to.
enum class LinkMode : uint8_t { Link, Target };

inline constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
inline constexpr const char* kResourceForkName = "com.apple.ResourceFork";

class Attributes {
 public:
  virtual ~Attributes() = default;
  // The client names of the item's attributes, in the volume's order.
  virtual Result<std::vector<std::string>> attributeNames(const Item& item, LinkMode mode) = 0;
  // The value stored under a client name, whole (read again when it grew while it was
  // read); fails with 93 (ENOATTR) when there is none.
  virtual Result<Bytes> attribute(const Item& item, const std::string& name, LinkMode mode) = 0;
  // Creates or replaces. A value the volume cannot hold fails as Linux says: 7 (E2BIG)
  // above 64 KiB, 28 (ENOSPC) where the item's attribute space is full (ext4, btrfs).
  virtual Status setAttribute(const Item& item, const std::string& name, const Bytes& value, LinkMode mode) = 0;
  // 93 (ENOATTR) when there is none.
  virtual Status removeAttribute(const Item& item, const std::string& name, LinkMode mode) = 0;
};

}  // namespace ha::macfs
