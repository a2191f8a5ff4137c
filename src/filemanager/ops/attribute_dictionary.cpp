/*
 * Translates between the client's attribute dictionaries and the records the file side works with.
 * Outgoing, attributeDictionary lays down the plain entries, and augmentedAttributeDictionary
 * builds on it, replacing or adding some. Incoming, attributeChangesFrom fills only the fields
 * whose keys are present, and changeFileAttributes can then apply the result. Dates cross between
 * the 2001 and 1970 epochs in both directions, and the functions hold no state.
 */
#include "filemanager/ops/attribute_dictionary.h"

#include <algorithm>
#include <cmath>

#include "filemanager/macfs/flags.h"
#include "filemanager/ops/posix_calls.h"

namespace ha {

// Rounding down, not toward zero, keeps the nanoseconds non-negative before 1970: a quarter second
// before that epoch is -0.25, which gives seconds -1 and nanoseconds 750000000.
macfs::Timestamp timestampFromDate(double secondsSince2001) {
  const double unix = secondsSince2001 + kSecondsFrom1970To2001;
  const double whole = std::floor(unix);
  auto nanoseconds = uint32_t(std::llround((unix - whole) * 1e9));
  int64_t seconds = int64_t(whole);
  // Rounding can reach a full second: a fraction of 0.9999999999 becomes 1000000000, which is
  // carried so that the nanoseconds stay below one second.
  if (nanoseconds >= 1000000000u) {
    nanoseconds -= 1000000000u;
    ++seconds;
  }
  return {seconds, nanoseconds};
}

// The epoch is shifted before the fraction is added, while the numbers are still whole. A double
// near present-day dates has steps of about 0.12 microseconds, so a round trip may not return the
// exact nanoseconds.
Value dateFromTimestamp(const macfs::Timestamp& t) {
  return Value::date(double(t.seconds) - kSecondsFrom1970To2001 + double(t.nanoseconds) / 1e9);
}

namespace {

const char* typeName(const macfs::ItemStatus& s) {
  switch (s.kind) {
    case macfs::ItemKind::File: return kNSFileTypeRegular;
    case macfs::ItemKind::Directory: return kNSFileTypeDirectory;
    case macfs::ItemKind::SymbolicLink: return kNSFileTypeSymbolicLink;
    case macfs::ItemKind::Other: break;
  }
  // Reached only for kind Other, where the file-type bits of the mode tell devices and sockets
  // apart.
  switch (s.mode & 0xF000) {
    case 0x2000: return kNSFileTypeCharacterSpecial;
    case 0x6000: return kNSFileTypeBlockSpecial;
    case 0xC000: return kNSFileTypeSocket;
    default: return kNSFileTypeUnknown;  // a FIFO too, as on the client's platform
  }
}

// Reads back what putBigEndian32 in attribute_changes.cpp writes, first byte highest.
uint32_t bigEndianWord(const macfs::FinderInfo& info, size_t at) {
  return uint32_t(info[at]) << 24 | uint32_t(info[at + 1]) << 16 | uint32_t(info[at + 2]) << 8 | info[at + 3];
}

}  // namespace

Value attributeDictionary(const ops::ItemAttributes& a) {
  const macfs::ItemStatus& s = a.metadata.status;
  Value d = Value::dictionary();
  d.set(kNSFileType, Value(typeName(s)));
  d.set(kNSFileSize, Value(uint64_t(s.size)));
  d.set(kNSFileModificationDate, dateFromTimestamp(s.modified));
  d.set(kNSFileCreationDate, dateFromTimestamp(a.metadata.creationDate));
  // Capped before narrowing, since 70000 links would otherwise wrap to 4464 in 16 bits; the client
  // sees 65535 instead.
  d.set(kNSFileReferenceCount, Value(uint16_t(std::min<uint32_t>(s.linkCount, 0xffff))));
  d.set(kNSFileSystemNumber, Value(ops::platformDevice(s.device)));
  d.set(kNSFileSystemFileNumber, Value(uint64_t(s.inode)));
  // Drops the file-type bits but keeps set-user-ID, set-group-ID and sticky: mode 0100644 is
  // reported as 0644.
  d.set(kNSFilePosixPermissions, Value(uint16_t(s.mode & 07777)));
  d.set(kNSFileOwnerAccountID, Value(uint32_t(s.userID)));
  d.set(kNSFileGroupOwnerAccountID, Value(uint32_t(s.groupID)));
  if (a.ownerName) d.set(kNSFileOwnerAccountName, Value(*a.ownerName));
  if (a.groupName) d.set(kNSFileGroupOwnerAccountName, Value(*a.groupName));
  // Only character and block devices get this entry, because rdev has a meaning just for them.
  if ((s.mode & 0xF000) == 0x2000 || (s.mode & 0xF000) == 0x6000)
    d.set(kNSFileDeviceIdentifier, Value(ops::platformDevice(s.rdev)));
  // A folder's Finder info has no type and creator: its first eight bytes are a rectangle.
  const macfs::FinderInfo info = a.metadata.finderInfo.value_or(macfs::FinderInfo{});
  const bool hasCodes = s.kind != macfs::ItemKind::Directory;
  d.set(kNSFileHFSTypeCode, Value(hasCodes ? bigEndianWord(info, 0) : 0u));
  d.set(kNSFileHFSCreatorCode, Value(hasCodes ? bigEndianWord(info, 4) : 0u));
  d.set(kNSFileExtensionHidden, Value::boolean(ops::extensionHidden(a.metadata)));
  // The user's and the system's flag give the same entry, so a client cannot tell which of them
  // locks the item.
  if (a.metadata.flags & (macfs::kUserImmutable | macfs::kSystemImmutable)) d.set(kNSFileImmutable, Value::boolean(true));
  if (a.metadata.flags & (macfs::kUserAppend | macfs::kSystemAppend)) d.set(kNSFileAppendOnly, Value::boolean(true));
  return d;
}

Value augmentedAttributeDictionary(const ops::AugmentedAttributes& a) {
  Value d = attributeDictionary(a.item);
  if (!a.additions) return d;
  const ops::AttributeAdditions& added = *a.additions;
  // Replaces the type that attributeDictionary has already set, so it has to come after that call.
  if (added.isPackage) d.set(kNSFileType, Value(kNSFileTypePackage));
  if (added.displayName) d.set(kNSDisplayName, Value(*added.displayName));
  d.set(kNSFileName, Value(added.name));
  // The optional separates unknown from no: a known false is sent as NO, and an unknown value
  // leaves the key out.
  if (added.isWritable) d.set(kNSIsWritable, Value::boolean(*added.isWritable));
  if (added.resourceSize) d.set(kNSFileResourceSize, Value(uint64_t(*added.resourceSize)));
  if (added.isAlias) d.set(kNSIsAlias, Value::boolean(true));
  return d;
}

ops::AttributeChanges attributeChangesFrom(const Value& dictionary, const VLIDMappingDelegateProtocol& ids) {
  ops::AttributeChanges c;
  // Presence of the key decides, not its value: NSFileImmutable set to NO yields false, which asks
  // for an unlock, while an absent key leaves the field empty and the attribute untouched.
  auto take = [&dictionary](const char* key, auto& field, auto read) {
    if (const Value* v = dictionary.find(key)) field = read(*v);
  };
  auto number = [](const Value& v) { return v.unsignedIntValue(); };
  auto flag = [](const Value& v) { return v.boolValue(); };
  auto date = [](const Value& v) { return timestampFromDate(v.dateValue()); };
  take(kNSFilePosixPermissions, c.permissions, number);
  take(kNSFileModificationDate, c.modified, date);
  take(kNSFileExtensionHidden, c.extensionHidden, flag);
  take(kNSFileImmutable, c.immutable, flag);
  take(kNSFileCreationDate, c.created, date);
  take(kNSFileHFSCreatorCode, c.creatorCode, number);
  take(kNSFileHFSTypeCode, c.typeCode, number);
  // Mapping happens here because changeFileAttributes hands the IDs to the store as they are.
  take(kNSFileGroupOwnerAccountID, c.groupID, [&ids](const Value& v) { return ids.mapClientGroupToLocalID(v.unsignedIntValue()); });
  take(kNSFileOwnerAccountID, c.ownerID, [&ids](const Value& v) { return ids.mapClientUserToLocalID(v.unsignedIntValue()); });
  return c;
}

}  // namespace ha
