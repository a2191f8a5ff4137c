#pragma once
// The resource fork of an item as one value, read and written whole: the one call of the
// metadata layer that the attribute "com.apple.ResourceFork" goes through. It is kept in
// the attribute user.com.apple.ResourceFork; the fork store (forks.h) extends these calls
// to its overflow store, so that the attribute name serves a fork kept there as well.
#include <optional>

#include "base/value.h"
#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

class ResourceForkValue {
 public:
  virtual ~ResourceForkValue() = default;
  // None when the item has no resource fork.
  virtual Result<std::optional<Bytes>> resourceForkValue(const Item& item, LinkMode mode) = 0;
  virtual Status setResourceForkValue(const Item& item, const Bytes& value, LinkMode mode) = 0;
  // 93 (ENOATTR) when there is none.
  virtual Status removeResourceForkValue(const Item& item, LinkMode mode) = 0;
};

}  // namespace ha::macfs
