/*
 * Gathers one item's records, name, package flag and optional keys into a CollectedItem, and turns
 * that into the client's dictionary when asked. Both entry points go through a loop that
 * normalises the flag word once and repeats a single attempt as long as it fails with 33. An
 * attempt settles path and reference first, then reads and adjusts the records, and adds the
 * optional keys last; a failing step ends it with a code and no item. Records stay native until
 * the dictionary is built, but a delegate already matters during the attempt, where it has the
 * group bits narrowed.
 */
#include "filemanager/ops/collected_info.h"

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "base/errors.h"

#include "filemanager/macfs/held_folders.h"
#include "filemanager/ops/aggregation.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/path_representation.h"
#include "filemanager/ops/pinned_files.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

constexpr uint32_t kEveryCatalogField = 0xBDFFF;      // all but the valence
constexpr uint32_t kWithoutVolumeAndParent = 0xBDFF3;
constexpr uint64_t kAltAggregateFolderByPath = 0x1;
constexpr int kCollectAttempts = 16;

// Step 1: the flag word normalised.
uint32_t normalisedFlags(uint32_t flags) {
  // 0x200 becomes 0x220, so the attributes are collected as well.
  if (flags & kCollectCompressed) flags |= kCollectAttributes;
  // Totals are added only for an item found to be a package, so 0x10000100 becomes 0x100 and the
  // package check runs.
  if ((flags & 0xFFFF0000u) && (flags & kCollectPackageTotals)) flags &= ~kCollectOmitPackageFlag;
  return flags;
}

// What an attempt must read, which can be more than it returns. The package check needs the
// catalog's node flags, so the catalog is skipped only when both are omitted; attribute flags
// force the status read, since its mode tells a symbolic link.
struct Wants {
  bool reference, name, packageFlag, catalog, status;
  explicit Wants(uint32_t f)
      : reference(!(f & kCollectOmitReference)),
        name(!(f & kCollectOmitName)),
        packageFlag(!(f & kCollectOmitPackageFlag)),
        catalog(!((f & kCollectOmitCatalog) && (f & kCollectOmitPackageFlag))),
        status(!(f & kCollectOmitStatus) || (f & (kCollectAttributesDigest | kCollectAttributes | kCollectCompressed))) {}
};

// Code 0 comes with an item, any other code with none.
struct Attempt {
  int32_t code = 0;
  std::optional<CollectedItem> item;
};

// The package's totals without valence, through its reference unless the manager walks
// by path.
void addPackageTotals(VLFileManager& fm, macfs::Store& store, const std::string& path,
                      const std::optional<macfs::ItemRef>& ref, Value::Dictionary& entry) {
  // Without a reference there is only the path to walk by.
  const bool byPath = !ref || (fm.settings()->altAPIBehaviors() & kAltAggregateFolderByPath);
  auto totals = byPath ? aggregateFolderAtNSPath(fm, store, path).value : aggregateFolder(fm, store, *ref).value;
  // Totals that cannot be made leave both keys out and do not fail the collection.
  if (!totals.ok) return;
  if (totals.date) entry["pd"] = Value::date(*totals.date);
  entry["ps"] = Value::uinteger(totals.size, NumType::ULongLong);
}

Attempt collectOnce(VLFileManager& fm, macfs::Store& store, const std::string& given, uint32_t flags,
                    const VLIDMappingDelegateProtocol* delegate) {
  const Wants wants(flags);
  const auto settings = fm.settings();
  // A held folder's own path names the folder held: standardized, it would name the
  // descriptor's link in /proc instead.
  const std::string path =
      macfs::isHeldFolderOwnPath(given) ? given : standardizePath(fm, store, given).value.value_or(given);
  auto representation = fileSystemRepresentationWithPath(fm, store, path);
  if (!representation.value) return {representation.leaves.value(), {}};

  std::optional<macfs::ItemRef> ref;
  if (wants.reference) {
    auto made = convertNSPath(fm, store, path).value;
    if (made.code != 0) return {made.code, {}};
    ref = made.ref;
  }
  uint32_t mask = kEveryCatalogField;
  // Clears bits 0x4 and 0x8: 0xBDFFF becomes 0xBDFF3.
  if (settings->autoCatalogMasks || !wants.reference) mask &= kWithoutVolumeAndParent;
  mask = effectiveBitmap(*settings, mask);
  const bool byReference = wants.catalog && ref && !(settings->altAPIBehaviors() & kAltReadByPath);
  // An item read by path is read once: its records, and whether it holds attributes or an
  // access control list, come from one status and one listing of its attribute names.
  std::optional<macfs::EntryFacts> facts;
  if (!byReference && (wants.catalog || wants.status)) {
    facts = store.itemFacts(path, {.access = wants.catalog && (mask & (kFSCatInfoUserPrivs | kFSCatInfoUserAccess)),
                                   .resourceFork = wants.catalog && (mask & kFSCatInfoRsrcSizes),
                                   .volume = wants.catalog && (mask & kFSCatInfoNodeID)});
    if (!facts->metadata) facts.reset();  // the reads below tell why
  }
  FSCatalogInfo catalog{};
  if (wants.catalog) {
    // By path, as getCatalogInfoAtPath reads: never the volume or the parent.
    const uint32_t atPath = mask & ~(kFSCatInfoVolume | kFSCatInfoParentDirID);
    auto read = byReference ? getCatalogInfoFromFSRef(fm, store, mask, *ref, nullptr).value
                            : getCatalogInfoFromNSPath(fm, store, atPath, path, nullptr, false, {facts ? &*facts : nullptr})
                                  .value;
    if (read.code != 0) return {read.code, {}};
    if (read.record) catalog = *read.record;
  }
  StructStat status{};
  if (wants.status) {
    if (facts) {
      status = statRecordOf(*facts->metadata, nullptr);
    } else {
      // Reached when the catalog came by reference, or when the combined read gave no metadata; if
      // this read fails, its code is the answer.
      auto st = lstatPath(fm, store, path, nullptr);
      if (st.value.result != 0) return {st.leaves.value(), {}};
      status = st.value.record;
    }
    applyCollectedRecordRules(store, path, wants.catalog ? &catalog : nullptr, &status);
  }
  // No value means unknown, not absent: after a read by reference nothing here has looked for a
  // list.
  const std::optional<bool> hasAcl = facts ? facts->metadata->aclAttributes : std::nullopt;
  if (delegate && (wants.status || wants.catalog))
    narrowGroupBitsForClient(store, path, wants.catalog ? &catalog : nullptr, wants.status ? &status : nullptr,
                             facts ? facts->metadata->posixAccessAcl : std::nullopt);
  bool isPackage = false;
  // A wanted package flag implies a catalog read, so the record is filled in by now; only folders
  // are checked.
  if (wants.packageFlag && (catalog.nodeFlags & kNodeIsDirectory)) {
    auto package = isFilePackageAtPath(fm, store, path);
    if (int32_t code = package.leaves.value(); code != 0) return {code, {}};
    isPackage = package.value;
  }

  CollectedItem item;
  item.reference = ref;
  if (wants.catalog && !(flags & kCollectOmitCatalog)) item.catalog = catalog;
  // With 0x2000020 the status is read for the attributes' sake but not handed on.
  if (wants.status && !(flags & kCollectOmitStatus)) item.status = status;
  if (wants.name) item.name = collectedName(*representation.value);
  if (wants.packageFlag) item.isPackage = isPackage;
  item.aclAttributes = hasAcl;
  int32_t code = 0;
  if (flags & 0xFFFF) {
    // An unread status has mode 0 and so counts as no link; a flag word asking for attributes has
    // forced the read.
    const CollectedItemFacts known{(status.st_mode & S_IFMT) == S_IFLNK, isPackage,
                                   facts ? facts->clientAttributes : std::nullopt, hasAcl};
    code = addOptionalCollectedKeys(fm, store, *representation.value, flags, known, item.keys);
    // 0x40000000 spares the walk through an application, whose totals are then left out.
    if ((flags & kCollectPackageTotals) && isPackage && !((flags & kCollectNoAppTotals) && isApplicationPackage(path)))
      addPackageTotals(fm, store, path, ref, item.keys);
  }
  // Also drops the keys already added when the attributes exceed the limit. Pinning comes after,
  // so a failed collection pins nothing.
  if (code != 0) return {code, {}};
  if (flags & kCollectPin) (void)pinTempFileAtNSPath(fm, store, path);  // cannot fail
  return {0, std::move(item)};
}

Attempt collectWithRetries(VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t auxData,
                           const VLIDMappingDelegateProtocol* delegate) {
  const uint32_t flags = normalisedFlags(auxData);
  Attempt attempt;
  for (int n = 0; n < kCollectAttempts; ++n) {
    // The wait comes before each retry, not after the last: 16 failures with 33 sleep 15 times,
    // 1.5 s in all.
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    attempt = collectOnce(fm, store, path, flags, delegate);
    if (attempt.code != kCollectRetryCode) break;
  }
  return attempt;
}

// The client's dictionary of a collection; with a delegate the records in its form.
Value clientForm(CollectedItem item, const VLIDMappingDelegateProtocol* delegate) {
  Value::Dictionary entry = std::move(item.keys);
  if (item.reference) entry["f"] = Value::data(item.reference->bytes.data(), item.reference->bytes.size());
  // Conversion happens last, since the record rules and the narrowing work on native fields.
  if (item.catalog) entry["c"] = Value::data(catalogForCollection(*item.catalog, delegate));
  if (item.status) entry["s"] = Value::data(statusForCollection(*item.status, delegate));
  if (item.name) entry["n"] = Value::string(std::move(*item.name));
  if (item.isPackage) entry["p"] = Value::boolean(*item.isPackage);
  return Value::dictionary(std::move(entry));
}

// The pointer leads into the dictionary and lasts only as long as that entry does. A value of
// another type counts as absent.
const std::string* textKey(const Value::Dictionary& keys, const char* key) {
  auto found = keys.find(key);
  return found != keys.end() && found->second.isString() ? &found->second.stringValue() : nullptr;
}

}  // namespace

const std::string* CollectedItem::aclText() const { return textKey(keys, "as"); }
const std::string* CollectedItem::comment() const { return textKey(keys, "ks"); }
const Value* CollectedItem::attributes() const {
  auto found = keys.find("es");
  return found != keys.end() && found->second.isDictionary() ? &found->second : nullptr;
}

Outcome<std::optional<Value>> collectFileInfoAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                    uint32_t auxData, const VLIDMappingDelegateProtocol* delegate) {
  Attempt attempt = collectWithRetries(fm, store, path, auxData, delegate);
  std::optional<Value> info;
  if (attempt.item) info = clientForm(std::move(*attempt.item), delegate);
  return {std::move(info), LastError::code(attempt.code)};
}

// Builds from a copy with no delegate, so the records appear in native form and the caller keeps
// its item.
AuditArg auditResult(const std::optional<CollectedItem>& item) {
  return auditResult(item ? std::optional<Value>(clientForm(*item, nullptr)) : std::nullopt);
}

Outcome<std::optional<CollectedItem>> collectItemAtPath(VLFileManager& fm, macfs::Store& store,
                                                        const std::string& path, uint32_t auxData) {
  // Without a delegate the group bits are not narrowed for a client.
  Attempt attempt = collectWithRetries(fm, store, path, auxData, nullptr);
  return {std::move(attempt.item), LastError::code(attempt.code)};
}

}  // namespace ha::ops
