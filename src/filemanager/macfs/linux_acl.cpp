// Access control lists on Linux (acl_text.h says what is kept where): the client's text in
// a private attribute, and the POSIX ACL through libacl.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Errors that mean "this volume keeps no such list".
bool unsupported(int e) { return e == ENOTSUP || e == ENODATA; }

uint8_t permissionBits(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (::acl_get_permset(entry, &set) != 0) return 0;
  return uint8_t((::acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
                 (::acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0));
}

// The named entries of one POSIX ACL, each narrowed by the mask; false with errno set when
// it cannot be read.
bool collectNamed(const std::string& path, acl_type_t type, bool forChildren, std::vector<PosixAclEntry>& out) {
  AclHandle acl(::acl_get_file(path.c_str(), type));
  if (!acl) return unsupported(errno);
  uint8_t mask = 7;
  std::vector<PosixAclEntry> named;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag == ACL_MASK) mask = permissionBits(entry);
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* qualifier = ::acl_get_qualifier(entry);
    if (!qualifier) return false;
    const uint32_t id = *static_cast<const uint32_t*>(qualifier);
    ::acl_free(qualifier);
    named.push_back({tag == ACL_GROUP, id, permissionBits(entry), forChildren});
  }
  for (auto& e : named) e.permissions &= mask;
  out.insert(out.end(), named.begin(), named.end());
  return true;
}

// The access ACL without its named entries and mask (owner, group and other stay as they
// are), when it has any; 0 or -1 with errno.
int dropNamedEntries(const std::string& path) {
  AclHandle acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return unsupported(errno) ? 0 : -1;
  AclHandle base(::acl_init(3));
  if (!base) return -1;
  bool extended = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) return -1;
    if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK) {
      extended = true;
      continue;
    }
    acl_t into = base.get();
    acl_entry_t copy;
    if (::acl_create_entry(&into, &copy) != 0 || ::acl_copy_entry(copy, entry) != 0) return -1;
    (void)base.release();
    base.reset(into);
  }
  if (!extended) return 0;
  return ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, base.get());
}

}  // namespace

Result<ItemAcl> LinuxStore::acl(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto status = statusOf(*path, mode);
  if (!status) return Failure{status.error()};
  ItemAcl result;
  result.isDirectory = status->kind == ItemKind::Directory;
  if (auto text = xattr::getWhole(*path, kPrivateAclAttribute, mode))
    result.text = std::string(text->begin(), text->end());
  else if (!unsupported(errno))
    return Failure::fromErrno();
  // A link itself has no POSIX ACL; acl_get_file would read its target's.
  if (status->kind == ItemKind::SymbolicLink) return result;
  if (!collectNamed(*path, ACL_TYPE_ACCESS, false, result.posixEntries)) return Failure::fromErrno();
  if (result.isDirectory && !collectNamed(*path, ACL_TYPE_DEFAULT, true, result.posixEntries))
    return Failure::fromErrno();
  return result;
}

Status LinuxStore::setAclText(const Item& item, const std::string& text, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  if (xattr::set(*path, kPrivateAclAttribute, Bytes(text.begin(), text.end()), mode) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeAcl(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto status = statusOf(*path, mode);
  if (!status) return Failure{status.error()};
  if (xattr::remove(*path, kPrivateAclAttribute, mode) != 0) return Failure::fromErrno();
  if (status->kind == ItemKind::SymbolicLink) return Done{};
  if (dropNamedEntries(*path) != 0) return Failure::fromErrno();
  if (status->kind == ItemKind::Directory && ::acl_delete_def_file(path->c_str()) != 0 && !unsupported(errno))
    return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeAclText(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  if (xattr::remove(*path, kPrivateAclAttribute, mode) != 0) return Failure::fromErrno();
  return Done{};
}

// The item's own value of one ACL attribute; empty when it has none (or its volume keeps
// none: an item there has no ACL to carry). Never through a link: a link has no ACL.
Result<Bytes> ownAclAttribute(const std::string& path, const char* name) {
  if (auto value = xattr::getWhole(path, name, LinkMode::Link)) return std::move(*value);
  if (unsupported(errno)) return Bytes{};
  return Failure::fromErrno();
}

Result<PosixAcls> LinuxStore::posixAcls(const std::string& path) {
  PosixAcls acls;
  auto access = ownAclAttribute(path, kPosixAccessAclAttribute);
  if (!access) return Failure{access.error()};
  acls.access = std::move(*access);
  auto defaults = ownAclAttribute(path, kPosixDefaultAclAttribute);
  if (!defaults) return Failure{defaults.error()};
  acls.defaults = std::move(*defaults);
  return acls;
}

Status LinuxStore::setPosixAcls(const std::string& path, const PosixAcls& acls) {
  for (const auto& [name, value] :
       {std::pair{kPosixAccessAclAttribute, &acls.access}, std::pair{kPosixDefaultAclAttribute, &acls.defaults}})
    if (!value->empty() && xattr::set(path, name, *value, LinkMode::Link) != 0) return Failure::fromErrno();
  return Done{};
}

Result<uint32_t> LinuxStore::modeWithoutAcl(const std::string& path, uint32_t mode) {
  // Most items hold no ACL beyond their mode, which one look tells.
  if (::lgetxattr(path.c_str(), kPosixAccessAclAttribute, nullptr, 0) < 0)
    return unsupported(errno) ? Result<uint32_t>(mode) : Result<uint32_t>(Failure::fromErrno());
  AclHandle acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return Failure::fromErrno();
  std::optional<uint8_t> group, mask;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) return Failure::fromErrno();
    if (tag == ACL_GROUP_OBJ) group = permissionBits(entry);
    if (tag == ACL_MASK) mask = permissionBits(entry);
  }
  if (!group) return mode;
  const uint32_t groupBits = uint32_t(*group & mask.value_or(7));
  return (mode & ~uint32_t(070)) | groupBits << 3;
}

}  // namespace ha::macfs
