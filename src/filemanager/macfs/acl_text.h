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

#include "base/value.h"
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

// The attributes that hold an item's POSIX ACLs; an item stream carries them under these
// names among the item's extended attributes.
inline constexpr const char* kPosixAccessAclAttribute = "system.posix_acl_access";
inline constexpr const char* kPosixDefaultAclAttribute = "system.posix_acl_default";

// An item's POSIX ACLs in the kernel's attribute form (system.posix_acl_access and
// system.posix_acl_default), as a copy carries them; empty where the item has none.
struct PosixAcls {
  Bytes access;
  Bytes defaults;  // a folder's
  bool empty() const { return access.empty() && defaults.empty(); }
};

// What a POSIX ACL in the kernel's attribute form (PosixAcls) shows a client: its named entries
// each narrowed by the mask, as acl() reports them, and the owning group's bits within the
// mask, as the client's mode shows them; and the mask itself, which a mode written after the
// ACL keeps as its group bits. None when the bytes are no such ACL.
struct PosixAclView {
  std::vector<PosixAclEntry> named;
  uint8_t groupWithinMask = 0;
  uint8_t mask = 0;
};
std::optional<PosixAclView> viewOfPosixAcl(const Bytes& attribute, bool forChildren);

struct ItemAcl {
  std::optional<std::string> text;          // the list the client set, as it set it
  std::vector<PosixAclEntry> posixEntries;  // the access ACL's entries, then the default ACL's
  bool isDirectory = false;
};

// The calls naming an Item open it once (LinkMode::Link: the item itself, a final link and a
// final "/" included, never its target; a path ending in "." or ".." fails with 22) and do
// every step on what they opened.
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
  // The rule of every copy for POSIX ACLs. A copy that carries permissions carries the
  // source's ACLs (posixAcls, then setPosixAcls, then the mode, whose group bits are then the
  // mask at both ends); one that leaves them behind takes modeWithoutAcl. Either way the copy
  // grants no one more than the source does.
  //
  // The item's own POSIX ACLs (a symbolic link has none). Only a folder has a default ACL:
  // for an item known to be none, `folder` false spares the look.
  virtual Result<PosixAcls> posixAcls(const std::string& /*path*/, bool /*folder*/ = true) { return PosixAcls{}; }
  // Gives the item these ACLs (an empty one is left as the item has it). A volume that
  // cannot hold one fails (45, ENOTSUP): the item would keep the mask as its group bits.
  virtual Status setPosixAcls(const std::string& /*path*/, const PosixAcls& /*acls*/) { return Done{}; }
  // Gives the item exactly these ACLs: an empty access ACL leaves the item its mode alone (no
  // named entries, no mask), and a folder given no default ACL loses its own. A volume that
  // cannot hold them fails (45) with the item as it was.
  virtual Status replacePosixAcls(const std::string& /*path*/, const PosixAcls& /*acls*/) { return Done{}; }
  // `mode` (the item's type and permission bits) as a copy without the item's ACL takes it:
  // the group bits are what the owning group may do (its entry within the mask), not the
  // mask, which also covers the named entries left behind.
  virtual Result<uint32_t> modeWithoutAcl(const std::string& /*path*/, uint32_t mode) { return mode; }
  // The rule for a list that came as the client's text, made POSIX entries: the item's
  // access ACL becomes the owner, group and other bits of `mode` and these named entries,
  // with the mask that covers the group and every named entry; a folder's forChildren
  // entries make its default ACL (owner, group and other again from `mode`), and a folder
  // without any loses its default ACL. Without named entries, the item's own named entries
  // and mask go. Answers the permission bits the item then has (their group bits are the
  // mask, as a mode written later must keep them); a volume that cannot hold the ACL fails
  // (45) with the item as it was.
  virtual Result<uint32_t> setPosixAclEntries(const std::string& /*path*/, uint32_t mode,
                                              const std::vector<PosixAclEntry>& /*entries*/) {
    return mode & 0777;
  }
  // posixAcls of `from` given to `to`.
  Status copyPosixAcl(const std::string& from, const std::string& to, bool folder = true) {
    auto acls = posixAcls(from, folder);
    if (!acls) return Failure{acls.error()};
    return setPosixAcls(to, *acls);
  }
};

}  // namespace ha::macfs
