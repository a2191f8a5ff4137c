#include "filemanager/ops/catalog_write.h"

#include <cstdio>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

constexpr uint32_t kImmutableBits = macfs::kUserImmutable | macfs::kSystemImmutable;
constexpr uint32_t kMinimalSet1 = 0x1C60;   // dates, permissions, Finder info
constexpr uint32_t kMinimalSet1NoPermissions = 0x1860;
constexpr uint32_t kMinimalSet2 = 0x440;    // content date, permissions
constexpr uint32_t kMinimalSet2NoPermissions = 0x40;

macfs::Timestamp timestampOf(const UTCDateTime& d) {
  macfs::Timestamp t;
  GU_UnixTimeFromUTCDateTime(d, &t.seconds, &t.nanoseconds);
  return t;
}

bool createdAfterModified(const FSCatalogInfo& r) {
  const auto& c = r.createDate;
  const auto& m = r.contentModDate;
  return c.highSeconds != m.highSeconds ? c.highSeconds > m.highSeconds : c.lowSeconds > m.lowSeconds;
}

void audit(VLFileManager& fm, const std::string& line) { fm.auditEntry(line); }

// Whether the item already reads back `date` as its backup date: the one it keeps, or none
// kept for a date of zero (never backed up), which is how an item without one reads.
bool holdsBackupDate(const macfs::ItemMetadata& m, const UTCDateTime& date) {
  if (!m.backupDate) return date.highSeconds == 0 && date.lowSeconds == 0 && date.fraction == 0;
  const macfs::Timestamp wanted = timestampOf(date);
  return m.backupDate->seconds == wanted.seconds && m.backupDate->nanoseconds == wanted.nanoseconds;
}

// The permissions of the record set class by class over the item's mode: owner, other, group.
void setPermissionsAsComponents(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record,
                                const std::string& path) {
  auto st = lstatPath(fm, store, path, nullptr);
  if (st.value.result != 0) return;
  const uint16_t wanted = record.permissions.mode;
  char line[64];
  audit(fm, "FSSetCatalogInfo setting permissions as components");
  std::snprintf(line, sizeof line, "Src. Value: %04X", wanted);
  audit(fm, line);
  std::snprintf(line, sizeof line, "Dest. Value: %04X", st.value.record.st_mode);
  audit(fm, line);
  uint16_t mode = st.value.record.st_mode;
  for (auto [bits, name] : {std::pair<uint16_t, const char*>{0700, "User"}, {0007, "Other"}, {0070, "Group"}}) {
    mode = uint16_t((mode & ~bits) | (wanted & bits));
    auto r = chmodPath(fm, store, path, mode);
    std::snprintf(line, sizeof line, "%s: %d", name, r.value);
    audit(fm, line);
  }
}

// `current`, when given, is the item as read just before: the first write uses it, and so
// does a creation date written after it (which reads nothing of the item but that it is
// there); a fall-back after a write that may have changed part of the item reads it again.
// `ownerWritten`, when given, is set when a write that holds the permissions succeeded:
// the item then has the record's owner and group.
int16_t writeWithFallbacks(VLFileManager& fm, macfs::Store& store, const std::string& path, const FSCatalogInfo& record,
                           uint32_t bitmap, const macfs::ItemMetadata* current = nullptr, bool* ownerWritten = nullptr,
                           int openFile = -1) {
  auto write = [&](uint32_t bits) {
    const int16_t code = setCatalogInfoOfPath(store, path, bits, record, nullptr, openFile);
    if (code == 0 && ownerWritten && (bits & kFSCatInfoPermissions)) *ownerWritten = true;
    return code;
  };
  int16_t r;
  if ((bitmap & kFSCatInfoCreateDate) && (bitmap & kFSCatInfoContentMod) && createdAfterModified(record)) {
    r = setCatalogInfoOfPath(store, path, bitmap & ~kFSCatInfoCreateDate, record, current, openFile);
    if (r == 0) r = setCatalogInfoOfPath(store, path, kFSCatInfoCreateDate, record, current, openFile);
  } else {
    r = setCatalogInfoOfPath(store, path, bitmap, record, current, openFile);
  }
  if (r == 0 && ownerWritten && (bitmap & kFSCatInfoPermissions)) *ownerWritten = true;
  auto retry = [&](uint32_t without, const char* line, const macfs::ItemMetadata* known = nullptr) {
    if (r == 0 || (bitmap & without) != without) return;
    audit(fm, line);
    r = writeWithFallbacks(fm, store, path, record, bitmap & ~without, known, ownerWritten, openFile);
  };
  // A write asking for the change date is refused before it touches the item: what was
  // read still holds.
  retry(kFSCatInfoAttrMod, "FSSetCatalogInfo fall-back - clearing kFSCatInfoAttrMod", current);
  retry(kFSCatInfoNodeFlags, "FSSetCatalogInfo fall-back - clearing kFSCatInfoNodeFlags");
  retry(kFSCatInfoAttrMod | kFSCatInfoNodeFlags, "FSSetCatalogInfo fall-back - clearing kFSCatInfoAttrMod+kFSCatInfoNodeFlags");
  if (r == 0) return 0;

  audit(fm, "FSSetCatalogInfo desperation fall-back #1 - minimal set of attribute flags");
  if (write(bitmap & kMinimalSet1) == 0) return 0;
  audit(fm, "FSSetCatalogInfo first desperation fall-back FAILED!");
  const bool permissions = bitmap & kFSCatInfoPermissions;
  if (permissions) {
    audit(fm, "FSSetCatalogInfo desperation fall-back first attempt: no Permissions...");
    if (write(bitmap & kMinimalSet1NoPermissions) == 0) {
      setPermissionsAsComponents(fm, store, record, path);
      return 0;
    }
  }
  audit(fm, "FSSetCatalogInfo desperation fall-back #2 - minimal set of attribute flags");
  r = write(bitmap & kMinimalSet2);
  if (r == 0) return 0;
  audit(fm, "FSSetCatalogInfo second desperation fall-back FAILED!");
  if (!permissions) return r;
  audit(fm, "FSSetCatalogInfo desperation fall-back third attempt: no Permissions...");
  r = write(bitmap & kMinimalSet2NoPermissions);
  if (r != 0) return r;
  setPermissionsAsComponents(fm, store, record, path);
  return 0;
}

// Puts back the fields of `bitmap` as `before` held them, after a write that failed part
// way: the item unlocked first so that it can be written, its flags (the lock) last. Each
// step is best effort: the failed write is already the answer, and a field that cannot be
// put back stays as that write left it.
void restoreFields(macfs::Store& store, const std::string& path, const macfs::ItemMetadata& before, uint32_t bitmap) {
  const auto item = macfs::Item::atPath(path);
  constexpr auto kLink = macfs::LinkMode::Link;
  auto now = store.metadata(item, kLink);
  if (!now) return;
  if (now->flags & kImmutableBits) (void)store.setFlags(item, now->flags & ~kImmutableBits, kLink);
  const macfs::ItemStatus& s = before.status;
  if (bitmap & kFSCatInfoPermissions) {
    if (now->status.userID != s.userID || now->status.groupID != s.groupID)
      (void)store.changeOwner(path, s.userID, s.groupID);
    if (s.kind != macfs::ItemKind::SymbolicLink) (void)store.changeMode(path, s.mode & 07777);
  }
  if (bitmap & (kFSCatInfoAccessDate | kFSCatInfoContentMod)) (void)store.setItemTimes(path, s.accessed, s.modified);
  if (bitmap & kFSCatInfoCreateDate) (void)store.setCreationDate(item, before.creationDate, kLink);
  if ((bitmap & kFSCatInfoBackupDate) && now->backupDate != before.backupDate)
    (void)store.setBackupDate(item, before.backupDate.value_or(timestampOf(UTCDateTime{})), kLink);
  if (bitmap & (kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo))
    (void)store.setFinderInfo(item, before.finderInfo.value_or(macfs::FinderInfo{}), kLink);
  (void)store.setFlags(item, before.flags, kLink);
}

// The write with its fall-backs, the lock the record sets applied after every other field
// (a locked item takes no other change), and what was written put back when it fails.
// `current`, when given, is what the item holds: it is not read again.
int16_t writeLockingLast(VLFileManager& fm, macfs::Store& store, const std::string& path, const FSCatalogInfo& record,
                         uint32_t bitmap, bool* ownerWritten = nullptr, const macfs::ItemMetadata* current = nullptr,
                         int openFile = -1) {
  const auto item = macfs::Item::atPath(path);
  constexpr auto kLink = macfs::LinkMode::Link;
  auto before = current ? macfs::Result<macfs::ItemMetadata>(*current) : store.metadata(item, kLink);
  const bool locks = (bitmap & kFSCatInfoNodeFlags) && (record.nodeFlags & kNodeLocked);
  int16_t r = 0;
  if (!locks) {
    r = writeWithFallbacks(fm, store, path, record, bitmap, before ? &*before : nullptr, ownerWritten, openFile);
  } else {
    if (before && (before->flags & kImmutableBits))
      if (auto unlocked = store.setFlags(item, before->flags & ~kImmutableBits, kLink); !unlocked)
        r = int16_t(classicCode(unlocked.error()));
    if (r == 0)
      r = writeWithFallbacks(fm, store, path, record, bitmap & ~kFSCatInfoNodeFlags, nullptr, ownerWritten, openFile);
    if (r == 0) r = setCatalogInfoOfPath(store, path, kFSCatInfoNodeFlags, record);
  }
  if (r != 0 && before) restoreFields(store, path, *before, bitmap);
  if (r != 0 && ownerWritten) *ownerWritten = false;  // put back, or part way
  return r;
}

}  // namespace

int16_t setCatalogInfoOfPath(macfs::Store& store, const std::string& path, uint32_t bitmap, const FSCatalogInfo& record,
                             const macfs::ItemMetadata* current, int openFile) {
  if (bitmap & kFSCatInfoAttrMod) return kFSOperationNotSupportedErr;
  const auto item = macfs::Item::atPath(path);
  constexpr auto kLink = macfs::LinkMode::Link;
  auto m = current ? macfs::Result<macfs::ItemMetadata>(*current) : store.metadata(item, kLink);
  if (!m) return classicCode(m.error());
  const macfs::ItemStatus& s = m->status;
  const bool isLink = s.kind == macfs::ItemKind::SymbolicLink;
  const bool open = openFile != -1 && s.kind == macfs::ItemKind::File;
  uint32_t flags = m->flags;

  std::optional<bool> lock;
  if (bitmap & kFSCatInfoNodeFlags) lock = (record.nodeFlags & kNodeLocked) != 0;
  if (lock == false && (flags & kImmutableBits)) {
    flags &= ~kImmutableBits;
    if (auto r = store.setFlags(item, flags, kLink); !r) return classicCode(r.error());
  }
  if (bitmap & kFSCatInfoPermissions) {
    const auto& p = record.permissions;
    const bool newOwner = p.userID != s.userID || p.groupID != s.groupID;
    if (newOwner)
      if (auto r = open ? store.changeOwnerOfOpenFile(openFile, path, p.userID, p.groupID)
                        : store.changeOwner(path, p.userID, p.groupID);
          !r)
        return classicCode(r.error());
    // A change of owner clears the set-ID bits: the mode is written again after it.
    if (!isLink && (newOwner || (s.mode & 07777) != (p.mode & 07777u)))
      if (auto r = open ? store.changeModeOfOpenFile(openFile, path, p.mode & 07777)
                        : store.changeMode(path, p.mode & 07777);
          !r)
        return classicCode(r.error());
  }
  if (bitmap & (kFSCatInfoAccessDate | kFSCatInfoContentMod)) {
    std::optional<macfs::Timestamp> accessed, modified;
    if (bitmap & kFSCatInfoAccessDate) accessed = timestampOf(record.accessDate);
    if (bitmap & kFSCatInfoContentMod) modified = timestampOf(record.contentModDate);
    if (auto r = open ? store.setTimesOfOpenFile(openFile, path, accessed, modified)
                      : store.setItemTimes(path, accessed, modified);
        !r)
      return classicCode(r.error());
  }
  if (bitmap & kFSCatInfoCreateDate) {
    const macfs::Timestamp created = timestampOf(record.createDate);
    if (auto r = open ? store.setCreationDateOfOpenFile(openFile, path, created)
                      : store.setCreationDate(item, created, kLink);
        !r)
      return classicCode(r.error());
  }
  if ((bitmap & kFSCatInfoBackupDate) && !holdsBackupDate(*m, record.backupDate))
    if (auto r = store.setBackupDate(item, timestampOf(record.backupDate), kLink); !r) return classicCode(r.error());
  if (bitmap & (kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo)) {
    const macfs::FinderInfo current = m->finderInfo.value_or(macfs::FinderInfo{});
    macfs::FinderInfo wanted = current;
    finderInfoFromRecord(bitmap, record, s.kind == macfs::ItemKind::Directory, &wanted);
    if (wanted != current)
      if (auto r = store.setFinderInfo(item, wanted, kLink); !r) return classicCode(r.error());
  }
  if (lock == true && !(flags & kImmutableBits))
    if (auto r = store.setFlags(item, flags | macfs::kUserImmutable, kLink); !r) return classicCode(r.error());
  return 0;
}

Outcome<int16_t> setCatalog(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record, uint32_t bitmap,
                            const macfs::ItemRef& ref) {
  if (ref.isNull()) return {kParamErr, LastError::code(kParamErr)};
  auto path = store.pathForReference(ref);
  if (!path) return {int16_t(path.error()), LastError::code(path.error())};
  const int16_t code = writeLockingLast(fm, store, *path, record, bitmap);
  return {code, LastError::code(code)};
}

Outcome<int16_t> setCatalogOfPath(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record, uint32_t bitmap,
                                  const std::string& path, bool* ownerWritten, const macfs::ItemMetadata* current,
                                  int openFile) {
  if (ownerWritten) *ownerWritten = false;
  if (path.empty() || path.front() != '/') return {kParamErr, LastError::code(kParamErr)};
  const int16_t code = writeLockingLast(fm, store, path, record, bitmap, ownerWritten, current, openFile);
  return {code, LastError::code(code)};
}

Outcome<int16_t> setCatalogAtPath(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record,
                                  uint32_t bitmap, const std::optional<std::string>& path) {
  auto ref = convertNSPath(fm, store, path);
  if (ref.value.code != 0 || !ref.value.ref) return {ref.value.code, LastError::code(ref.value.code)};
  return setCatalog(fm, store, record, bitmap, *ref.value.ref);
}

}  // namespace ha::ops
