// Access control lists on Linux (acl_text.h says what is kept where): the client's text in
// a private attribute, and the POSIX ACL through libacl.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

// The item one ACL call reads or changes, opened once: the item itself for LinkMode::Link (a
// final link is the link, with or without a final "/"), else what a final link points to.
// Every step after the open goes through `at`, the descriptor's /proc entry, which the kernel
// resolves to the opened item itself (a link included) and never further, whatever is renamed
// meanwhile: libacl has no descriptor form for a folder's default ACL, and a link has no
// descriptor but an O_PATH one.
struct OpenedItem {
  UniqueFd fd;
  bool isLink = false;
  bool isDirectory = false;
  std::string at;
};

Result<OpenedItem> openItem(const std::string& path, LinkMode mode) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  std::string named = path;
  if (mode == LinkMode::Link) {
    named = withoutTrailingSlashes(path);
    // "x/." and "x/.." name what x leads to, a link's target too; but a held folder's own
    // path, "/proc/self/fd/N/.", names the very folder held.
    const PathPartViews parts = splitPathViews(named);
    if ((parts.leaf == "." && !isOwnDescriptorPath(parts.parent)) || parts.leaf == "..")
      return Failure{kDarwinEINVAL};
  }
  OpenedItem item;
  const PathAt at = pathAt(named);
  item.fd.reset(::openat(at.dirfd, at.name, O_PATH | O_CLOEXEC | (mode == LinkMode::Link ? O_NOFOLLOW : 0)));
  if (!item.fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(item.fd.get(), &st) != 0) return Failure::fromErrno();
  item.isLink = S_ISLNK(st.st_mode);
  item.isDirectory = S_ISDIR(st.st_mode);
  item.at = "/proc/self/fd/" + std::to_string(item.fd.get());
  return item;
}

// The xattr calls on an opened item follow its /proc entry, which ends at the item itself.
constexpr LinkMode kToOpenedItem = LinkMode::Target;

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

// One more entry of `*acl`: the tag, the qualifier of a named one, the bits; false with errno.
bool addEntry(acl_t* acl, acl_tag_t tag, uint8_t bits, const uint32_t* id = nullptr) {
  acl_entry_t entry;
  acl_permset_t set;
  if (::acl_create_entry(acl, &entry) != 0 || ::acl_set_tag_type(entry, tag) != 0) return false;
  if (id && ::acl_set_qualifier(entry, id) != 0) return false;
  if (::acl_get_permset(entry, &set) != 0 || ::acl_clear_perms(set) != 0) return false;
  for (auto [bit, perm] : {std::pair{4, ACL_READ}, std::pair{2, ACL_WRITE}, std::pair{1, ACL_EXECUTE}})
    if ((bits & bit) && ::acl_add_perm(set, perm) != 0) return false;
  return ::acl_set_permset(entry, set) == 0;
}

// The ACL of the owner, group and other bits of `mode` and the named entries of that kind
// (access or default), with the mask that covers them and the group; null with errno.
AclHandle aclOf(uint32_t mode, const std::vector<PosixAclEntry>& entries, bool forChildren, uint8_t& mask) {
  acl_t acl = ::acl_init(int(entries.size()) + 4);
  if (!acl) return nullptr;
  mask = uint8_t(mode >> 3 & 7);
  bool named = false, made = addEntry(&acl, ACL_USER_OBJ, uint8_t(mode >> 6 & 7)) &&
                             addEntry(&acl, ACL_GROUP_OBJ, mask) && addEntry(&acl, ACL_OTHER, uint8_t(mode & 7));
  for (const auto& e : entries) {
    if (!made || e.forChildren != forChildren) continue;
    made = addEntry(&acl, e.isGroup ? ACL_GROUP : ACL_USER, e.permissions, &e.id);
    mask |= e.permissions;
    named = true;
  }
  if (made && named) made = addEntry(&acl, ACL_MASK, mask);
  AclHandle held(acl);
  if (!made) return nullptr;
  return held;
}

}  // namespace

std::optional<PosixAclView> viewOfPosixAcl(const Bytes& attribute, bool forChildren) {
  // A version word (2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit ID,
  // little-endian; the tags are libacl's.
  auto word = [&](size_t at, size_t size) {
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(attribute[at + i]) << (8 * i);
    return v;
  };
  if (attribute.size() < 4 || (attribute.size() - 4) % 8 != 0 || word(0, 4) != 2) return std::nullopt;
  PosixAclView view;
  std::optional<uint8_t> mask;
  for (size_t at = 4; at < attribute.size(); at += 8) {
    const uint32_t tag = word(at, 2);
    const auto bits = uint8_t(word(at + 2, 2) & 7);
    if (tag == ACL_USER || tag == ACL_GROUP)
      view.named.push_back({tag == ACL_GROUP, word(at + 4, 4), bits, forChildren});
    if (tag == ACL_GROUP_OBJ) view.groupWithinMask = bits;
    if (tag == ACL_MASK) mask = bits;
  }
  view.mask = mask.value_or(view.groupWithinMask);
  view.groupWithinMask &= view.mask;
  for (auto& e : view.named) e.permissions &= view.mask;
  return view;
}

Result<ItemAcl> LinuxStore::acl(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto opened = openItem(*path, mode);
  if (!opened) return Failure{opened.error()};
  ItemAcl result;
  result.isDirectory = opened->isDirectory;
  if (auto text = xattr::getWhole(opened->at, kPrivateAclAttribute, kToOpenedItem))
    result.text = std::string(text->begin(), text->end());
  else if (!unsupported(errno))
    return Failure::fromErrno();
  // A link itself has no POSIX ACL.
  if (opened->isLink) return result;
  if (!collectNamed(opened->at, ACL_TYPE_ACCESS, false, result.posixEntries)) return Failure::fromErrno();
  if (result.isDirectory && !collectNamed(opened->at, ACL_TYPE_DEFAULT, true, result.posixEntries))
    return Failure::fromErrno();
  return result;
}

Status LinuxStore::setAclText(const Item& item, const std::string& text, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto opened = openItem(*path, mode);
  if (!opened) return Failure{opened.error()};
  if (xattr::set(opened->at, kPrivateAclAttribute, Bytes(text.begin(), text.end()), kToOpenedItem) != 0)
    return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeAcl(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto opened = openItem(*path, mode);
  if (!opened) return Failure{opened.error()};
  if (xattr::remove(opened->at, kPrivateAclAttribute, kToOpenedItem) != 0) return Failure::fromErrno();
  if (opened->isLink) return Done{};
  if (dropNamedEntries(opened->at) != 0) return Failure::fromErrno();
  if (opened->isDirectory && ::acl_delete_def_file(opened->at.c_str()) != 0 && !unsupported(errno))
    return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeAclText(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto opened = openItem(*path, mode);
  if (!opened) return Failure{opened.error()};
  if (xattr::remove(opened->at, kPrivateAclAttribute, kToOpenedItem) != 0) return Failure::fromErrno();
  return Done{};
}

// The item's own value of one ACL attribute; empty when it has none (or its volume keeps
// none: an item there has no ACL to carry). Never through a link: a link has no ACL.
Result<Bytes> ownAclAttribute(const std::string& path, const char* name) {
  if (auto value = xattr::getWhole(path, name, LinkMode::Link)) return std::move(*value);
  if (unsupported(errno)) return Bytes{};
  return Failure::fromErrno();
}

Result<PosixAcls> LinuxStore::posixAcls(const std::string& path, bool folder) {
  PosixAcls acls;
  auto access = ownAclAttribute(path, kPosixAccessAclAttribute);
  if (!access) return Failure{access.error()};
  acls.access = std::move(*access);
  if (!folder) return acls;  // the kernel gives a default ACL to folders alone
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

Status LinuxStore::replacePosixAcls(const std::string& path, const PosixAcls& acls) {
  auto opened = openItem(path, LinkMode::Link);
  if (!opened) return Failure{opened.error()};
  if (opened->isLink) return Done{};
  const std::string& at = opened->at;
  if (acls.access.empty() ? dropNamedEntries(at) != 0
                          : xattr::set(at, kPosixAccessAclAttribute, acls.access, kToOpenedItem) != 0)
    return Failure::fromErrno();
  if (!opened->isDirectory) return Done{};
  if (acls.defaults.empty() ? ::acl_delete_def_file(at.c_str()) != 0 && !unsupported(errno)
                            : xattr::set(at, kPosixDefaultAclAttribute, acls.defaults, kToOpenedItem) != 0)
    return Failure::fromErrno();
  return Done{};
}

Result<uint32_t> LinuxStore::modeWithoutAcl(const std::string& path, uint32_t mode) {
  // Most items hold no ACL beyond their mode, which one look tells.
  if (xattr::getRaw(path, kPosixAccessAclAttribute, nullptr, 0, LinkMode::Link) < 0)
    return unsupported(errno) ? Result<uint32_t>(mode) : Result<uint32_t>(Failure::fromErrno());
  auto opened = openItem(path, LinkMode::Link);
  if (!opened) return Failure{opened.error()};
  if (opened->isLink) return mode;
  AclHandle acl(::acl_get_file(opened->at.c_str(), ACL_TYPE_ACCESS));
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

Result<uint32_t> LinuxStore::setPosixAclEntries(const std::string& path, uint32_t mode,
                                                const std::vector<PosixAclEntry>& entries) {
  auto opened = openItem(path, LinkMode::Link);
  if (!opened) return Failure{opened.error()};
  if (opened->isLink) return mode & 0777;
  const char* at = opened->at.c_str();
  const bool named = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.forChildren; });
  const bool forChildren = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.forChildren; });
  uint8_t mask = 0;
  AclHandle access(aclOf(mode, entries, false, mask));
  if (!access) return Failure::fromErrno();
  // An item holding no ACL beyond its mode keeps none: a volume without ACLs is no failure
  // when the list grants no one.
  const bool held = ::getxattr(at, kPosixAccessAclAttribute, nullptr, 0) >= 0;
  if (!held && !unsupported(errno)) return Failure::fromErrno();
  if ((named || held) && ::acl_set_file(at, ACL_TYPE_ACCESS, access.get()) != 0) return Failure::fromErrno();
  if (opened->isDirectory) {
    uint8_t unused = 0;
    AclHandle defaults(forChildren ? aclOf(mode, entries, true, unused) : nullptr);
    if (forChildren && !defaults) return Failure::fromErrno();
    if (forChildren ? ::acl_set_file(at, ACL_TYPE_DEFAULT, defaults.get()) != 0
                    : ::acl_delete_def_file(at) != 0 && !unsupported(errno))
      return Failure::fromErrno();
  }
  return (mode & 0707) | uint32_t(mask) << 3;
}

}  // namespace ha::macfs
