// The metadata layer over statx and extended attributes (metadata.h says what lives where).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/acl_text.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

// Builds an item's metadata from a statx call and extended attributes, and writes dates and Finder
// info back as attributes. For an item taken as itself, the statx result, the attribute listing
// and a reader callback go to metadataOf; through a final link, metadata() resolves the status
// first and gathers the attributes on its own. A stored value of the wrong length counts as
// absent, not as an error. The setters must write the same layouts and attribute names that the
// readers expect.
Bytes dateBytes(const Timestamp& t) {
  Bytes b(12);
  // Seconds fill bytes 0 to 7 and nanoseconds bytes 8 to 11, in the machine's byte order. Copying
  // field by field keeps struct padding out of the stored value.
  std::memcpy(b.data(), &t.seconds, 8);
  std::memcpy(b.data() + 8, &t.nanoseconds, 4);
  return b;
}

// Rejects any length but 12 and nanoseconds above 999999999, so a damaged attribute reads as no
// date and the caller's fallback applies.
std::optional<Timestamp> dateOf(const Bytes& b) {
  if (b.size() != 12) return std::nullopt;
  Timestamp t;
  std::memcpy(&t.seconds, b.data(), 8);
  std::memcpy(&t.nanoseconds, b.data() + 8, 4);
  if (t.nanoseconds >= 1000000000) return std::nullopt;
  return t;
}

std::optional<Timestamp> storedDate(const std::string& path, const char* name, LinkMode mode) {
  auto b = xattr::get(path, name, mode, 12);
  return b ? dateOf(*b) : std::nullopt;
}

// Readers and setFinderInfo both choose the name here; if they differed, a value written on a
// symbolic link would not be found again.
const char* finderInfoName(const ItemStatus& s, LinkMode mode) {
  return s.kind == ItemKind::SymbolicLink && mode == LinkMode::Link ? kPrivateFinderInfoAttribute
                                                                    : kFinderInfoAttribute;
}

}  // namespace

// A path holding a NUL is refused because the C call would stop there and answer for a shorter
// path.
Result<ItemStatus> LinuxStore::statusOf(const std::string& path, LinkMode mode) {
  if (mode == LinkMode::Link) return itemStatus(path);
  // Through a final link: the status of the item the links lead to, in one call.
  if (path.find('\0') != std::string::npos) return Failure{kDarwinEINVAL};
  struct statx x {};
  const PathAt at = pathAt(path);
  // With AT_SYMLINK_NOFOLLOW masked out, a dangling link fails here instead of being described
  // itself.
  if (::statx(at.dirfd, at.name, kItemStatxFlags & ~AT_SYMLINK_NOFOLLOW, kItemStatxMask, &x) != 0)
    return Failure::fromErrno();
  return itemStatusOf(x);
}

// Null names means the listing is unknown, so every attribute is tried by reading; an empty list
// means none is stored and read is not called.
ItemMetadata metadataOf(const struct statx& x, const std::optional<std::vector<std::string>>& names,
                        const AttributeReader& read) {
  ItemMetadata m;
  m.status = itemStatusOf(x);
  // One listing tells which of the attributes are there; most items have none of them.
  // What the process may not list (the trusted ones, without CAP_SYS_ADMIN) it may not read.
  auto stored = [&](const char* name) {
    return !names || std::find(names->begin(), names->end(), name) != names->end();
  };
  auto date = [&](const char* name) -> std::optional<Timestamp> {
    auto b = stored(name) ? read(name, 12) : std::nullopt;
    return b ? dateOf(*b) : std::nullopt;
  };
  m.creationDate = date(kPrivateCreatedAttribute).value_or(fallbackCreationDate(m.status));
  m.backupDate = date(kPrivateBackupAttribute);
  // The mode is fixed to Link, so x must come from a statx that did not follow a final link.
  const char* finderInfo = finderInfoName(m.status, LinkMode::Link);
  if (auto info = stored(finderInfo) ? read(finderInfo, 32) : std::nullopt; info && info->size() == 32) {
    m.finderInfo.emplace();
    std::memcpy(m.finderInfo->data(), info->data(), 32);
  }
  // The flag word is stored low byte first: bytes 01 80 00 00 give 0x8001. Without a valid
  // attribute it stays 0 and is still reconciled with the mode and statx attributes.
  uint32_t word = 0;
  if (auto b = stored(kPrivateFlagsAttribute) ? read(kPrivateFlagsAttribute, 4) : std::nullopt; b && b->size() == 4)
    word = uint32_t((*b)[0]) | uint32_t((*b)[1]) << 8 | uint32_t((*b)[2]) << 16 | uint32_t((*b)[3]) << 24;
  m.flags = reconciledFlags(word, x.stx_mode, x.stx_attributes, x.stx_attributes_mask);
  // Without a listing both ACL fields stay unset, meaning unknown rather than false. A folder with
  // only a default ACL gets posixAccessAcl false and aclAttributes true.
  if (names) {
    m.posixAccessAcl = stored(kPosixAccessAclAttribute);
    m.aclAttributes = *m.posixAccessAcl || stored(kPosixDefaultAclAttribute) || stored(kPrivateAclAttribute);
  }
  return m;
}

Result<ItemMetadata> LinuxStore::metadata(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  if (mode == LinkMode::Link) {
    struct statx x {};
    const PathAt at = pathAt(*path);
    if (::statx(at.dirfd, at.name, kItemStatxFlags, kItemStatxMask, &x) != 0) return Failure::fromErrno();
    return metadataOf(x, xattr::names(*path, mode),
                      [&](const char* name, size_t most) { return xattr::get(*path, name, mode, most); });
  }
  auto status = statusOf(*path, mode);
  if (!status) return Failure{status.error()};
  ItemMetadata m;
  m.status = *status;
  const auto present = xattr::names(*path, mode);
  auto stored = [&](const char* name) {
    return !present || std::find(present->begin(), present->end(), name) != present->end();
  };
  m.creationDate = (stored(kPrivateCreatedAttribute) ? storedDate(*path, kPrivateCreatedAttribute, mode) : std::nullopt)
                       .value_or(fallbackCreationDate(*status));
  if (stored(kPrivateBackupAttribute)) m.backupDate = storedDate(*path, kPrivateBackupAttribute, mode);
  const char* finderInfo = finderInfoName(*status, mode);
  if (auto info = stored(finderInfo) ? xattr::get(*path, finderInfo, mode, 32) : std::nullopt; info && info->size() == 32) {
    m.finderInfo.emplace();
    std::memcpy(m.finderInfo->data(), info->data(), 32);
  }
  // A failure to read the flags does not fail the call; the other metadata is still returned. This
  // route does not fill in the ACL fields.
  if (auto flags = this->flags(Item::atPath(*path), mode)) m.flags = *flags;
  return m;
}

Result<ItemMetadata> LinuxStore::metadataOfNewFile(int fd, const std::string&) {
  struct statx x {};
  if (::statx(fd, "", kItemStatxFlags | AT_EMPTY_PATH, kItemStatxMask, &x) != 0) return Failure::fromErrno();
  // The empty list makes metadataOf skip all attribute reads, so the creation date is the fallback
  // from the status.
  ItemMetadata m = metadataOf(x, std::vector<std::string>{}, [](const char*, size_t) { return std::optional<Bytes>(); });
  m.posixAccessAcl.reset();  // a default ACL of its folder may have given it one
  m.aclAttributes.reset();
  return m;
}

// Linux has no call to set a file's birth time, so the date is kept in an attribute that
// metadata() prefers over the fallback.
Status LinuxStore::setCreationDate(const Item& item, const Timestamp& date, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  if (xattr::set(*path, kPrivateCreatedAttribute, dateBytes(date), mode) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::setCreationDateOfOpenFile(int fd, const std::string&, const Timestamp& date) {
  const Bytes value = dateBytes(date);
  // Flags of 0 create the attribute or replace an existing one.
  if (::fsetxattr(fd, kPrivateCreatedAttribute, value.data(), value.size(), 0) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::setBackupDate(const Item& item, const Timestamp& date, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  if (xattr::set(*path, kPrivateBackupAttribute, dateBytes(date), mode) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::setFinderInfo(const Item& item, const FinderInfo& info, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  // The item's kind decides the attribute name, so the status is needed before anything is
  // written.
  auto status = statusOf(*path, mode);
  if (!status) return Failure{status.error()};
  const char* name = finderInfoName(*status, mode);
  // Info equal to a default FinderInfo is kept as no attribute, so it later reads back as unset.
  const bool empty = info == FinderInfo{};
  int r = empty ? xattr::remove(*path, name, mode) : xattr::set(*path, name, Bytes(info.begin(), info.end()), mode);
  if (r != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
