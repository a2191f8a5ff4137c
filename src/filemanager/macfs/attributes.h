#pragma once
// Extended attributes under the names the client uses. The client's name N is stored as
// the Linux attribute user.N; the agent's own metadata lives under trusted.halvoagent.*,
// which no listing shows and no client name reaches. "com.apple.ResourceFork" is not an
// attribute here: it names the resource fork of forks.h. Built by the attributes family.
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/item.h"

namespace ha::macfs {

// Whether a call acts on a final symbolic link itself or on what it points to.
enum class LinkMode : uint8_t { Link, Target };

class Attributes {
 public:
  virtual ~Attributes() = default;
  // The client names of the item's attributes, in the volume's order.
  virtual Result<std::vector<std::string>> attributeNames(const Item& item, LinkMode mode) = 0;
  // The value stored under a client name; fails with 93 (ENOATTR) when there is none.
  virtual Result<Bytes> attribute(const Item& item, const std::string& name, LinkMode mode) = 0;
  virtual Status setAttribute(const Item& item, const std::string& name, const Bytes& value, LinkMode mode) = 0;
  virtual Status removeAttribute(const Item& item, const std::string& name, LinkMode mode) = 0;
};

}  // namespace ha::macfs
