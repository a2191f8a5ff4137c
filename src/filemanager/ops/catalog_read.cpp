/*
 * Reads the catalog record of one item, named by a reference or by a path. A reference is resolved
 * to a path and read with catalogInfoOfPath; a path goes through the attribute-list call, with
 * fallbackCatalogInfo as its substitute, unless the bitmap asks for volume or parent ID, which
 * sends the whole read through a reference. Readers work in local IDs on a zeroed record, and the
 * public entry points map owner and group and clear the resource sizes after a successful read.
 * Results leave through finished, which makes the last error equal to the returned code.
 */
#include "filemanager/ops/catalog_read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

// The bits the fall-back reader answers from the item's attribute dictionary, and those it
// needs the item's kind and extended attributes for.
constexpr uint32_t kDictionaryBits = 0xA6472;
constexpr uint32_t kExtendedBits = 0x9800;

Outcome<CatalogInfoResult> finished(CatalogInfoResult r) {
  // Taken before the move, because the braces below are evaluated left to right and r has been
  // moved from by the time the last error is built.
  const int16_t code = r.code;
  return {std::move(r), LastError::code(code)};
}

void zeroResourceSizes(FSCatalogInfo* record) { record->rsrcLogicalSize = record->rsrcPhysicalSize = 0; }

// A name that cannot be converted gives no value, and callers then leave the result's name absent
// without failing the read.
std::optional<HFSUniStr255> hfsName(std::string posixName) {
  HFSUniStr255 name{};
  if (GU_GetHFSUniStrFromString(posixName, &name) != 0) return std::nullopt;
  return name;
}

// When splitPath finds no last component, the whole path serves as the name.
std::string leafOf(const std::string& path) {
  std::string leaf = macfs::splitPath(path).leaf;
  return leaf.empty() ? path : leaf;
}

// A file whose Finder info says "slnk" but is no symbolic link loses that type.
void repairFalseLink(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref, FSCatalogInfo* record) {
  uint32_t type;
  // Bytes 0 to 3 hold the type. They are copied out instead of read through a cast pointer, which
  // avoids alignment and aliasing trouble; the flags below are handled the same way.
  std::memcpy(&type, record->finderInfo, 4);
  if (type != kSymbolicLinkType) return;
  auto path = convertFSRefToPath(fm, store, ref);
  if (path.value.code != 0) return;
  auto st = lstatPath(fm, store, path.value.path, nullptr);
  // lstat does not follow a final link, so a real symbolic link keeps its type here. If the item
  // cannot be examined, the record also stays as it was read.
  if (st.value.result != 0 || (st.value.record.st_mode & S_IFMT) == S_IFLNK) return;
  // Clears bytes 0 to 7, so what follows the type in bytes 4 to 7 goes with it. Of the flags in
  // bytes 8 and 9, just the alias bit is dropped.
  std::memset(record->finderInfo, 0, 8);
  uint16_t flags;
  std::memcpy(&flags, record->finderInfo + 8, 2);
  flags &= ~kFinderIsAlias;
  std::memcpy(record->finderInfo + 8, &flags, 2);
}

// Alternate behaviour 0x4: the same bitmap by reference, compared with the path's record.
void crossCheck(VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t bitmap,
                const FSCatalogInfo& emulated) {
  auto ref = convertNSPath(fm, store, path);
  if (ref.value.code != 0 || !ref.value.ref) return;
  auto call = catalogInfoOfReference(fm, store, *ref.value.ref, bitmap);
  if (call.code != 0) return;
  FSCatalogInfo& r = call.record;
  // The memcmp below covers the whole record, so the fields in which the two routes may differ are
  // evened out first.
  r.sharingFlags = r.userPrivileges = 0;
  r.nodeID = emulated.nodeID;
  r.parentDirID = emulated.parentDirID;
  r.textEncodingHint = emulated.textEncodingHint;
  if (std::memcmp(&r, &emulated, sizeof r) != 0) logError("Catalog info mismatch: %s", path.c_str());
}

}  // namespace

AuditArg auditResult(const CatalogInfoResult& r) { return AuditArg::plain(std::to_string(r.code)); }

uint32_t effectiveBitmap(const VLFileManager::Settings& settings, uint32_t bitmap) {
  return settings.ignoreResourceForks ? bitmap & ~kFSCatInfoRsrcSizes : bitmap;
}

void mapRecordIDs(FSCatalogInfo* record, const VLIDMappingDelegateProtocol* delegate) {
  if (!delegate) return;
  record->permissions.userID = delegate->mapLocalUserToClientID(record->permissions.userID);
  record->permissions.groupID = delegate->mapLocalGroupToClientID(record->permissions.groupID);
}

// Returns local IDs and leaves mapping to the callers, so that IDs are not mapped twice. The
// repair runs after a successful read, since it edits the record just filled.
CatalogCall catalogInfoOfReference(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref,
                                   uint32_t bitmap) {
  if (ref.isNull()) return {int16_t(kParamErr), {}};
  auto path = store.pathForReference(ref);
  if (!path) return {int16_t(path.error()), {}};
  auto call = catalogInfoOfPath(store, *path, bitmap);
  if (call.code == 0) repairFalseLink(fm, store, ref, &call.record);
  return call;
}

Outcome<CatalogInfoResult> getCatalogInfoFromFSRef(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                   const macfs::ItemRef& ref,
                                                   const VLIDMappingDelegateProtocol* delegate, CatalogExtra extra) {
  const auto settings = fm.settings();
  // A read that wants a spec stays on the reference route, because the read by path fills no spec.
  if ((settings->altAPIBehaviors() & kAltReadByPath) && extra != CatalogExtra::Spec) {
    auto path = createNSPathFromFSRef(fm, store, ref);
    return getCatalogInfoFromNSPath(fm, store, bitmap, path.value, nullptr, extra == CatalogExtra::Name);
  }
  CatalogInfoResult r;
  // From here on the result holds a zeroed record, so a failed read hands back zeros and does not
  // leave the caller's record untouched.
  r.record.emplace();
  if (extra == CatalogExtra::Spec) r.spec.emplace();
  if (ref.isNull()) return finished({kParamErr, r.record, {}, r.spec, {}});
  auto call = catalogInfoOfReference(fm, store, ref, effectiveBitmap(*settings, bitmap));
  r.code = call.code;
  if (call.code != 0) return finished(std::move(r));
  *r.record = call.record;
  mapRecordIDs(&*r.record, delegate);
  if (settings->ignoreResourceForks) zeroResourceSizes(&*r.record);
  if (extra == CatalogExtra::Name) {
    // Name and spec are extras: if either cannot be made, the code stays 0 and the record is still
    // returned.
    if (auto path = store.pathForReference(ref)) {
      std::string name = leafOf(*path);
      // An item stored as "a:b" is named "a/b" here, before the HFS conversion.
      std::replace(name.begin(), name.end(), ':', '/');
      r.name = hfsName(name);
    }
  } else if (extra == CatalogExtra::Spec) {
    if (auto spec = convertFSRefToFSSpec(fm, store, ref); spec.value.code == 0) r.spec = spec.value.spec;
  }
  return finished(std::move(r));
}

int16_t fallbackCatalogInfo(VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t bitmap,
                            FSCatalogInfo* record) {
  // Unknown means that the dictionary step did not settle the kind, which happens when node flags
  // were not asked for; the extended step then finds it with lstat.
  enum class State : uint8_t { Unknown, Yes, No };
  State folder = State::Unknown;
  bool link = false;
  int error = 0;
  const auto item = macfs::Item::atPath(path);
  if (bitmap & kDictionaryBits) {
    auto m = store.metadata(item, macfs::LinkMode::Link);
    if (!m) {
      error = m.error();
    } else {
      const macfs::ItemStatus& s = m->status;
      if (bitmap & kFSCatInfoNodeFlags) {
        folder = s.kind == macfs::ItemKind::Directory ? State::Yes : State::No;
        if (folder == State::Yes) record->nodeFlags |= kNodeIsDirectory;
        if (m->flags & (macfs::kUserImmutable | macfs::kSystemImmutable)) record->nodeFlags |= kNodeLocked;
      }
      // Keeps the low 32 bits: inode 0x100000005 gives node ID 5.
      if (bitmap & kFSCatInfoNodeID) record->nodeID = uint32_t(s.inode);
      if (bitmap & kFSCatInfoCreateDate)
        record->createDate = GU_UTCDateTimeFromUnixTime(m->creationDate.seconds, m->creationDate.nanoseconds);
      if (bitmap & kFSCatInfoContentMod)
        record->contentModDate = GU_UTCDateTimeFromUnixTime(s.modified.seconds, s.modified.nanoseconds);
      // A regular file with mode 0100644 gives 0644.
      if (bitmap & kFSCatInfoPermissions) record->permissions.mode = uint16_t(s.mode & 07777);
      if (bitmap & (kFSCatInfoUserPrivs | kFSCatInfoUserAccess)) {
        record->permissions.userID = s.userID;
        record->permissions.groupID = s.groupID;
      }
      if (bitmap & kFSCatInfoDataSizes) record->dataLogicalSize = record->dataPhysicalSize = s.size;
      if (bitmap & kFSCatInfoValence) record->valence = s.linkCount;
    }
  }
  // The error from the first step is kept, and nothing more is read after it.
  if ((bitmap & kExtendedBits) && error == 0) {
    if (folder == State::Unknown) {
      auto st = lstatPath(fm, store, path, nullptr);
      if (st.value.result != 0) {
        error = st.leaves.value();
      } else {
        folder = (st.value.record.st_mode & S_IFMT) == S_IFDIR ? State::Yes : State::No;
        link = (st.value.record.st_mode & S_IFMT) == S_IFLNK;
      }
    }
    if ((bitmap & (kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo)) && error == 0) {
      // Missing Finder info, or a failure to read it, is no error: the record's fields keep their
      // values.
      if (auto m = store.metadata(item, macfs::LinkMode::Link); m && m->finderInfo)
        finderInfoIntoRecord(bitmap, *m->finderInfo, folder == State::Yes, link, record);
    }
    // Resource sizes are for items that are not folders. Both fields get the logical size, and a
    // failed read leaves them alone.
    if ((bitmap & kFSCatInfoRsrcSizes) && folder == State::No && error == 0) {
      if (auto sizes = store.resourceForkSizes(path)) record->rsrcLogicalSize = record->rsrcPhysicalSize = sizes->logical;
    }
  }
  return int16_t(error == 0 ? 0 : VLFileManager::coerceToCarbonErrorCode(error));
}

Outcome<CatalogInfoResult> getCatalogInfoFromNSPath(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                    const std::optional<std::string>& path,
                                                    const VLIDMappingDelegateProtocol* delegate, bool withName,
                                                    KnownFacts known) {
  CatalogInfoResult r;
  if (withName) {
    // Returns no record at all, unlike the failures further down, which return a zeroed one.
    if (!path) return finished({kParamErr, {}, {}, {}, {}});
    r.name = hfsName(leafOf(*path));
  }
  const auto settings = fm.settings();
  const uint32_t effective = effectiveBitmap(*settings, bitmap);
  r.record.emplace();
  FSCatalogInfo& record = *r.record;
  // One of these bits moves the entire read to the reference route, so the known facts, the
  // fall-back reader and the cross-check play no part in it.
  if (effective & (kFSCatInfoVolume | kFSCatInfoParentDirID)) {
    auto ref = convertNSPath(fm, store, path);
    if (ref.value.code != 0 || !ref.value.ref) {
      r.code = ref.value.code;
      return finished(std::move(r));
    }
    auto call = catalogInfoOfReference(fm, store, *ref.value.ref, effective);
    r.code = call.code;
    if (call.code == 0) record = call.record;
  } else {
    // A zero byte inside the path would end it early in a C call: "a", zero, "b" would name "a".
    if (!path || std::memchr(path->data(), 0, path->size())) {
      r.code = kDarwinEINVAL;  // no file-system representation
      return finished(std::move(r));
    }
    int error = 0;
    if (!(settings->altAPIBehaviors() & kAltFallbackReader)) {
      auto reply = getAttributeList(store, *path, attributeRequestFor(effective), nullptr, known);
      if (reply)
        interpretInfo(effective, *reply, &record);
      else
        error = reply.error();
    }
    // An item reported missing gets a second try with the fall-back reader when its path has a
    // colon, as in "/a/b:c". The test is on the coerced code, so each error that maps to file not
    // found counts.
    const bool missingWithColon =
        error != 0 && VLFileManager::coerceToCarbonErrorCode(error) == kFileNotFoundErr &&
        path->find(':') != std::string::npos;
    if ((settings->altAPIBehaviors() & kAltFallbackReader) || error == kDarwinENOTSUP || missingWithColon)
      r.code = fallbackCatalogInfo(fm, store, *path, effective, &record);
    else
      r.code = int16_t(VLFileManager::coerceToCarbonErrorCode(error));
    // Must come before the mapping below: the cross-check reads local IDs, and a mapped owner
    // would show up as a mismatch.
    if (r.code == 0 && (settings->altAPIBehaviors() & kAltCrossCheck)) crossCheck(fm, store, *path, effective, record);
  }
  if (r.code == 0) {
    mapRecordIDs(&record, delegate);
    if (settings->ignoreResourceForks) zeroResourceSizes(&record);
  }
  return finished(std::move(r));
}

Outcome<CatalogInfoResult> getCatalogInfoAtPath(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                const std::optional<std::string>& path, bool withName) {
  if (withName && !path) return finished({kParamErr, {}, {}, {}, {}});
  // With these bits gone, the read below cannot take the reference route.
  bitmap &= ~(kFSCatInfoVolume | kFSCatInfoParentDirID);
  // Nothing is left to read, so the path is not looked at: a missing item also gives 0, with
  // neither record nor name text.
  if (bitmap == 0) return finished({});
  auto read = getCatalogInfoFromNSPath(fm, store, bitmap, path, nullptr);
  // The path is present here, since a name request without one was turned away above.
  if (withName && read.value.code == 0) read.value.nameText = leafOf(*path);
  return read;
}

}  // namespace ha::ops
