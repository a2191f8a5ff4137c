#pragma once
// Access control lists. The client's list travels as its platform's text form ("!#acl 1"
// and one line per entry); a list the client set is kept exactly, byte for byte, in the
// private attribute trusted.halvoagent.acl (a symbolic link's own list included). Beside
// it, the item's POSIX ACL (libacl) is reported as its named entries, which the ACL family
// turns into text when the client set none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

// A named user or group entry of a POSIX ACL.
struct PosixAclEntry {
  bool isGroup = false;
  uint32_t id = 0;           // this machine's ID
  uint8_t permissions = 0;   // 4 read, 2 write, 1 execute; as the mask leaves them
  bool forChildren = false;  // an entry of a folder's default ACL
  friend bool operator==(const PosixAclEntry&, const PosixAclEntry&) = default;
};

struct ItemAcl {
  std::optional<std::string> text;          // the list the client set, as it set it
  std::vector<PosixAclEntry> posixEntries;  // the access ACL's entries, then the default ACL's
  bool isDirectory = false;
};

class AclText {
 public:
  virtual ~AclText() = default;
  // A volume without attribute or ACL support reads as an item without a list.
  virtual Result<ItemAcl> acl(const Item& item, LinkMode mode) = 0;
  // Keeps the text as the item's list (the caller has checked that it is one).
  virtual Status setAclText(const Item& item, const std::string& text, LinkMode mode) = 0;
  // Removes the kept text and the POSIX ACL's named entries, mask and default ACL (the
  // owner, group and other entries stay: they are the mode). Succeeds when there is none.
  virtual Status removeAcl(const Item& item, LinkMode mode) = 0;
  // Removes the kept text only; the POSIX ACL stays as it is. Succeeds when there is none.
  virtual Status removeAclText(const Item& item, LinkMode mode) = 0;
  // Gives the item at `to` the POSIX ACL of the item at `from` (its access ACL when that
  // holds more than the mode, and a folder's default ACL), as a copy of the item keeps it.
  // Nothing to give, or a volume that keeps none, is no failure. A store without POSIX
  // ACLs has nothing to give.
  virtual Status copyPosixAcl(const std::string& /*from*/, const std::string& /*to*/) { return Done{}; }
};

}  // namespace ha::macfs
