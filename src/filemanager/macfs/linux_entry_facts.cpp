// The facts of a folder's entries read relative to the folder's open descriptor: one status,
// one listing of attribute names (so that absent attributes are not asked for one by one),
// the access bits asked together (or told from the status where the kernel's generic check
// decides them for a process with full disk access), and the entry's file handle. One item
// by its path (itemFacts) is read the same way, its access asked of the kernel.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "filemanager/macfs/linux_folder_cursor.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

#ifndef SYS_listxattrat
#define SYS_listxattrat 465  // Linux 6.13
#endif

std::vector<std::string> splitNames(const char* list, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < size;) {
    const size_t length = ::strnlen(list + at, size - at);
    out.emplace_back(list + at, length);
    at += length + 1;
  }
  return out;
}

// xattr::names(path, LinkMode::Link) of the entry, through the folder's descriptor on kernels
// that list relative to one.
std::optional<std::vector<std::string>> attributeNamesAt(int dirfd, const std::string& name, const std::string& path) {
  static std::atomic<bool> relativeListing{true};
  if (relativeListing.load(std::memory_order_relaxed)) {
    char list[1024];
    const long n = ::syscall(SYS_listxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, list, sizeof list);
    if (n >= 0) return splitNames(list, size_t(n));
    if (errno == ENOSYS)
      relativeListing.store(false, std::memory_order_relaxed);
    else if (errno != ERANGE)
      return std::nullopt;
  }
  return xattr::names(path, LinkMode::Link);
}

// The entry is read relative to the open folder; else through its path.
LinuxFolderCursor* relativeCursor(FolderCursor& cursor, const std::string& name, const std::string& path) {
  auto* open = dynamic_cast<LinuxFolderCursor*>(&cursor);
  return !open || name.empty() || name.find('/') != std::string::npos || holdsNul(path) ? nullptr : open;
}

// The id the kernel reports for an owner or group without a mapping (on an idmapped mount):
// root's capabilities do not reach such an item, and it may not be written.
constexpr uint32_t kOverflowID = 65534;

// What faccessat answers a process with full disk access for an entry that is no mount root,
// told from its status: read and write, and execute for a folder or an item with an execute
// bit (the generic check's rule for root). None where something besides the generic check
// may decide: a device (its cgroup's rules), an item that is immutable or does not say, one
// whose owner or group may be unmapped, one on another device than its folder (a btrfs
// subvolume), or any entry of a folder whose own access is not all granted.
std::optional<uint8_t> accessOfEntryGrantingAll(const struct statx& x, LinuxFolderCursor& folder) {
  const uint32_t type = x.stx_mode & S_IFMT;
  if (type == S_IFCHR || type == S_IFBLK) return std::nullopt;
  if (x.stx_uid == kOverflowID || x.stx_gid == kOverflowID) return std::nullopt;
  if (!(x.stx_attributes_mask & STATX_ATTR_IMMUTABLE) || (x.stx_attributes & STATX_ATTR_IMMUTABLE)) return std::nullopt;
  const auto& device = folder.deviceGrantingAll();
  if (!device || device->major != x.stx_dev_major || device->minor != x.stx_dev_minor) return std::nullopt;
  const bool execute = type == S_IFDIR || (x.stx_mode & 0111);
  return uint8_t(kAccessRead | kAccessWrite | (execute ? kAccessExecute : 0));
}

bool listed(const std::optional<std::vector<std::string>>& names, const char* name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// The metadata of the item whose status is `x` and whose attribute names are `names`, and
// whether those hold any that clients see (under their prefix, or a link's private ones).
template <typename ReadAttribute>
EntryFacts listedFacts(const struct statx& x, const std::optional<std::vector<std::string>>& names,
                       ReadAttribute read) {
  EntryFacts facts{metadataOf(x, names, read), {}, {}, {}, {}, {}};
  if (names)
    facts.clientAttributes = std::any_of(names->begin(), names->end(), [](const std::string& n) {
      return n.starts_with(kClientAttributePrefix) || n.starts_with(kPrivateLinkAttributePrefix) ||
             n == kPrivateFinderInfoAttribute;
    });
  return facts;
}

// Neither the fork's attribute nor the overflow store's mark listed: no fork, as the per-path
// read finds it, provided the process may read the item's attributes (else that read fails,
// which is kept).
bool listsNoResourceFork(const EntryFacts& facts, const std::optional<std::vector<std::string>>& names) {
  const bool readable = facts.access && facts.access->ok() && (**facts.access & kAccessRead);
  return readable && names && !listed(names, kResourceForkAttribute) && !listed(names, kResourceForkOverflowAttribute);
}

}  // namespace

EntryFacts LinuxStore::entryFacts(FolderCursor& cursor, const std::string& folder, const std::string& name,
                                  EntryWants wants) {
  const std::string path = joinPath(folder, name);
  LinuxFolderCursor* open = relativeCursor(cursor, name, path);
  if (!open) return entryFactsByPath(*this, path, wants);
  const int dirfd = open->descriptor();
  struct statx x {};
  const unsigned mask = kItemStatxMask | (wants.volume ? STATX_MNT_ID : 0u);
  if (::statx(dirfd, name.c_str(), kItemStatxFlags, mask, &x) != 0)
    return EntryFacts{Failure::fromErrno(), {}, {}, {}, {}, {}};
  const auto names = attributeNamesAt(dirfd, name, path);
  EntryFacts facts = listedFacts(x, names, [&](const char* attribute, size_t most) {
    // Through the folder's descriptor: no walk of the whole path per attribute.
    return xattr::getAt({dirfd, name.c_str()}, path, attribute, LinkMode::Link, most);
  });
  const ItemStatus& s = facts.metadata->status;
  if (wants.access) {
    const bool mount = !(x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    const auto granted = !mount && fullDiskAccess_ ? accessOfEntryGrantingAll(x, *open) : std::nullopt;
    facts.access = granted ? Result<uint8_t>(*granted)
                           : userAccessAt({dirfd, name.c_str(), s.mode, !mount && open->accessFollowsMode()});
  }
  if (wants.resourceFork && s.kind != ItemKind::Directory)
    facts.resourceFork = listsNoResourceFork(facts, names) ? Result<ForkSizes>(ForkSizes{}) : resourceForkSizes(path);
  if (wants.reference) facts.reference = referenceForEntry(*open, path, name, s);
  if (wants.handle && !wants.reference && mayOpenByHandle_) facts.handle = handleAt(dirfd, name.c_str(), 0);
  if (wants.volume) facts.volume = volumeOf(x);
  return facts;
}

EntryFacts LinuxStore::itemFacts(const std::string& path, EntryWants wants) {
  if (holdsNul(path)) return entryFactsByPath(*this, path, wants);
  struct statx x {};
  const PathAt at = pathAt(path);
  // The volume, when asked, comes from this same answer: no second look at the name.
  const unsigned mask = kItemStatxMask | (wants.volume ? STATX_MNT_ID : 0u);
  if (::statx(at.dirfd, at.name, kItemStatxFlags, mask, &x) != 0)
    return EntryFacts{Failure::fromErrno(), {}, {}, {}, {}, {}};
  const auto names = xattr::names(path, LinkMode::Link);
  EntryFacts facts = listedFacts(x, names, [&](const char* attribute, size_t most) {
    return xattr::get(path, attribute, LinkMode::Link, most);
  });
  // The mode known, the bits are asked together: one call for a program, two for other files.
  if (wants.access) facts.access = userAccessAt({at.dirfd, at.name, x.stx_mode});
  if (wants.resourceFork && facts.metadata->status.kind != ItemKind::Directory)
    facts.resourceFork = listsNoResourceFork(facts, names) ? Result<ForkSizes>(ForkSizes{}) : resourceForkSizes(path);
  if (wants.reference) facts.reference = referenceForPath(path);
  if (wants.volume) facts.volume = volumeOf(x);
  return facts;
}

Result<ItemRef> LinuxStore::entryReference(FolderCursor& cursor, const std::string& folder, const std::string& name,
                                           const EntryFacts& facts) {
  const std::string path = joinPath(folder, name);
  LinuxFolderCursor* open = relativeCursor(cursor, name, path);
  return open ? referenceForEntry(*open, path, name, facts.metadata->status, facts.handle) : referenceForPath(path);
}

}  // namespace ha::macfs
