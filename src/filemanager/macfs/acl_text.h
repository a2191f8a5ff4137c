#pragma once
// Access control lists as the client's text form ("!#acl 1" and its entries). A list the
// client set is kept exactly, in a private attribute; an item without one answers a text
// made from its POSIX ACL (libacl), or none when the POSIX ACL says no more than the mode
// bits. Built by the ACL family.
#include <optional>
#include <string>

#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

class AclText {
 public:
  virtual ~AclText() = default;
  // The item's list as text; none when it has no list.
  virtual Result<std::optional<std::string>> aclText(const Item& item, LinkMode mode) = 0;
  // Keeps the text as the item's list; what POSIX ACLs can express is applied as well.
  virtual Status setAclText(const Item& item, const std::string& text, LinkMode mode) = 0;
  virtual Status removeAcl(const Item& item, LinkMode mode) = 0;
};

}  // namespace ha::macfs
