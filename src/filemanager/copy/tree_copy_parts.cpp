/*
 * Prepares and applies what a copied item has besides its contents. itemInformation gathers the
 * source's ACL text, attributes, status and flags into a record; applyItemInformation carries the
 * POSIX ACL or narrows the mode, then hands that record to the applier on the destination manager.
 * Listed failures end in p.figures.metadataErrors, where nameFailuresByPath can rename them. Other
 * helpers hold folders by descriptor, keep the running date and size figures, and log exceptions.
 */
#include "filemanager/copy/tree_copy_parts.h"

#include <execinfo.h>

#include <cstdlib>

#include "base/console_log.h"
#include "base/classic_dates.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/collection_applier.h"

namespace ha::copy::tree {
namespace {

constexpr uint32_t kLowFlagBits = 0xFFFF;

// The source's catalog and status records in `item` with the mode a copy without the
// source's ACL takes.
int16_t narrowModeWithoutAcl(ItemInformation& item, macfs::Store& store, const std::string& source) {
  constexpr uint16_t kGroupBits = 070;
  FSCatalogInfo& catalog = item.info.catalog;
  StructStat& status = item.info.status;
  // Only the group bits of the answer are used: with mode 0674 and an answer of 0640, both records
  // end at 0644, their owner, other and file type bits kept. On an error the item stays unchanged.
  auto narrowed = store.modeWithoutAcl(source, status.st_mode);
  if (!narrowed) return int16_t(narrowed.error());
  const uint16_t group = uint16_t(*narrowed & kGroupBits);
  catalog.permissions.mode = uint16_t((catalog.permissions.mode & ~kGroupBits) | group);
  status.st_mode = uint16_t((status.st_mode & ~kGroupBits) | group);
  return 0;
}

}  // namespace

std::string childPath(const std::string& folder, const std::string& name) {
  // "/a/" and "b" give "/a/b" with no doubled slash; an empty folder gives the name alone, so a
  // relative name does not turn absolute.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

CopyOutcome<std::optional<CopyFolder>> holdNamedFolder(VLFileManager& fm, const std::string& path) {
  auto held = fm.store().holdFolder(path);
  return takeHeldFolder(path, held);
}

CopyOutcome<std::optional<CopyFolder>> takeHeldFolder(const std::string& path,
                                                      macfs::Result<std::unique_ptr<macfs::HeldFolder>>& held) {
  // A result without an error may still hold a null handle, which fails too, with kParamErr. Past
  // this check the returned CopyFolder owns the handle taken from `held`.
  if (!held || !held.value())
    return {std::nullopt, CopyStatus::failed(ops::carbonCode(held ? kParamErr : held.error()))};
  return {CopyFolder{path, std::move(held.value())}, {}};
}

FSCatalogInfo catalogOf(const ops::CollectedItem& item) { return item.catalog.value_or(FSCatalogInfo{}); }
StructStat statusOf(const ops::CollectedItem& item) { return item.status.value_or(StructStat{}); }

bool isAliasRecord(const FSCatalogInfo& record) {
  return VLFileManager::isAliasTypeCode(ops::finderTypeOf(record)) || (ops::finderFlagsOf(record) & ops::kFinderIsAlias);
}

bool isDropBoxFolder(const FSCatalogInfo& folder) {
  constexpr uint8_t kNoSeeFolders = 0x1, kNoSeeFiles = 0x2, kNoMakeChanges = 0x4;
  constexpr uint8_t kReadAccess = 0x4, kWriteAccess = 0x2;
  uint8_t privileges = folder.userPrivileges & (kNoSeeFolders | kNoSeeFiles | kNoMakeChanges);
  // The access bits decide only when all three privilege bits are clear. userAccess 2 (write, no
  // read) gives 1 | 2 = 3, a drop box; userAccess 0 gives 7 and 6 gives 0, and neither is one.
  if (privileges == 0) {
    const uint8_t access = folder.permissions.userAccess;
    if (!(access & kReadAccess)) privileges |= kNoSeeFolders | kNoSeeFiles;
    if (!(access & kWriteAccess)) privileges |= kNoMakeChanges;
  }
  return privileges == (kNoSeeFolders | kNoSeeFiles);
}

void logException(const char* where, const std::exception* e) {
  logError("Exception in VLCoreFileCopy - %s: %s", where, e ? e->what() : "unknown exception");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string stack;
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // both. When it returns null, the log shows an empty trace.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) (stack += symbols[i]) += "\n";
    std::free(symbols);
  }
  logError("Stack trace: %s", stack.c_str());
}

// The catalog record is not filled here, yet applyItemInformation reads its nodeFlags and may
// narrow its mode, so it has to be set between the two calls.
ItemInformation itemInformation(std::string target, const ops::CollectedItem& source, const CopyParams& p) {
  ItemInformation item;
  item.info.path = std::move(target);
  if (const std::string* as = source.aclText()) {
    item.info.aclText = as;
    item.flags |= ops::kApplyAcl;
  }
  if (const Value* es = source.attributes()) {
    item.info.attributes = es;
    item.flags |= ops::kApplyAttributes;
  }
  if ((item.flags & (ops::kApplyAcl | ops::kApplyAttributes)) && p.options.recordMetadataErrors)
    item.flags |= ops::kApplyListFailures;
  if (p.options.destinationIsDropBox) item.flags |= ops::kApplyCatalogFailureIsNoError;
  StructStat status = statusOf(source);
  // The identity is asked only when there are flags beyond the low ones to drop.
  if ((status.st_flags & ~kLowFlagBits) && !VLFileManager::isRunningWithRootPrivileges()) status.st_flags &= kLowFlagBits;
  if (status.st_flags != 0) item.flags |= ops::kApplyFlags;
  item.info.status = status;
  item.flags |= ops::kApplyOwner;
  return item;
}

CopyStatus applyItemInformation(ItemInformation& item, CopyParams& p, const std::string& source,
                                const std::string& destinationPath) {
  VLFileManager& destination = destinationOf(p);
  const bool listing = (item.flags & ops::kApplyListFailures) && p.options.returnMetadataErrors &&
                       p.figures.metadataErrors && p.figures.metadataErrors->isArray();
  Value::Array failures;
  // A POSIX ACL whose named entries the mask leaves without permissions has no text form,
  // so the item's information may hold none: it is carried all the same.
  const bool sourceAcl = !source.empty() && item.sourceAclAttributes != false;
  // Carrying or narrowing by the ACL changes the item's mode: the catalog write reads it again.
  if (sourceAcl) item.info.current = nullptr;
  if (((item.flags & ops::kApplyAcl) || p.options.preserveACLs) && sourceAcl) {
    // An item whose record says it is no folder has no default ACL to look for.
    const bool folder = item.info.catalog.nodeFlags & ops::kNodeIsDirectory;
    if (auto carried = destination.store().copyPosixAcl(source, destinationPath, folder); !carried) {
      const int16_t code = int16_t(carried.error());
      // Without kApplyListFailures a failed carry ends here, before the applier has run. With it
      // the remaining information is still applied, and the failure is reported only if `listing`
      // holds.
      if (!(item.flags & ops::kApplyListFailures)) return CopyStatus::onDestination(code);
      failures.push_back(
          Value::dictionary({{"E", Value::integer(code, NumType::Int)}, {"P", Value(destinationPath)}}));
    }
  } else if (sourceAcl) {
    // The ACL stays behind: the mode's group bits must not hand the owning group the mask.
    if (int16_t code = narrowModeWithoutAcl(item, sourceOf(p).store(), source)) return CopyStatus::onDestination(code);
  }
  auto applied = ops::setCopiedItemInformation(destination, destination.store(), item.info, item.flags,
                                               listing ? &failures : nullptr);
  // The failures are handed over whatever code the applier gave, so an error return can come with
  // listed entries.
  if (listing)
    for (auto& f : failures) p.figures.metadataErrors->arrayValue().push_back(std::move(f));
  return CopyStatus::onDestination(applied.value);
}

void trackCopiedItem(CopyParams& p, const std::string& destination, const UTCDateTime& sourceDate, bool sizes) {
  if (!p.options.trackLatestDate) return;
  VLFileManager& fm = destinationOf(p);
  const uint32_t bitmap =
      ops::kFSCatInfoContentMod | (sizes ? ops::kFSCatInfoDataSizes | ops::kFSCatInfoRsrcSizes : 0);
  auto read = ops::getCatalogInfoAtPath(fm, fm.store(), bitmap, destination);
  if (read.value.code != 0 || !read.value.record) return;
  const FSCatalogInfo& r = *read.value.record;
  if (sizes) p.figures.totalDataSize += r.dataLogicalSize + (p.options.ignoreResourceForks ? 0 : r.rsrcLogicalSize);
  // The destination's date is what gets compared, but the source's is what gets kept; an equal
  // date changes nothing.
  if (GU_CompareUTCDateTime(&r.contentModDate, &p.figures.latestDate) > 0) p.figures.latestDate = sourceDate;
}

void nameFailuresByPath(CopyParams& p, size_t from, const std::string& at, const std::string& path) {
  if (at == path || !p.figures.metadataErrors || !p.figures.metadataErrors->isArray()) return;
  auto& failures = p.figures.metadataErrors->arrayValue();
  // With `from` taken from metadataFailureCount before the item was applied, say 2, and four
  // entries now, only entries 2 and 3 are looked at. Entries naming another path stay as they are.
  for (size_t i = from; i < failures.size(); ++i)
    if (const Value* named = failures[i].find("P"); named && named->isString() && named->stringValue() == at)
      failures[i].set("P", Value(path));
}

size_t metadataFailureCount(const CopyParams& p) {
  return p.figures.metadataErrors && p.figures.metadataErrors->isArray() ? p.figures.metadataErrors->arrayValue().size()
                                                                         : 0;
}

}  // namespace ha::copy::tree
