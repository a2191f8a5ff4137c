// VLCopyFile: a hard link from the reference tree, a symbolic link, or the forks and then
// the information of one file; the size re-check of a verified copy.
#include <sys/stat.h>

#include <cstring>
#include <thread>
#include <utility>

#include "base/all_zero.h"
#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/copy/fork_access.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/hard_link_match.h"
#include "filemanager/copy/streamed_copy.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/copy/tree_copy_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/collection_applier.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/paths.h"

namespace ha::copy {
namespace {

using namespace tree;

constexpr uint32_t kCollectReferenceByDates = 0x1E000000;
constexpr uint32_t kRecheckFields = 0xC802;  // node flags, Finder info, both fork sizes
constexpr uint16_t kNodeForkOpen = 0x80;
constexpr uint32_t kBusyTypeFirst = 0x62737920;  // "bsy " to "bsy?"
constexpr uint32_t kBusyTypeLast = 0x6273793F;
constexpr double kBusySourceSeconds = 2.0;
constexpr const char* kCompressionAttribute = "com.apple.decmpfs";

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
BusySourceWait gBusySourceWait = sleepSeconds;

bool isRegularFile(const FSCatalogInfo& c) { return ops::finderTypeOf(c) != ops::kSymbolicLinkType && !isAliasRecord(c); }

// Step 2: the reference item, when it is an unchanged twin of the source, becomes the copy:
// then the status of the progress check that follows it; none when it does not.
std::optional<CopyStatus> linkedFromReference(const FSCatalogInfo& catalog, const ops::CollectedItem& info,
                                              const CopyItem& destination, CopyParams& p) {
  if (p.found.linkingDisabled || !p.at.linkReference) return std::nullopt;
  VLFileManager& dst = destinationOf(p);
  const LinkReferenceItem& reference = *p.at.linkReference;
  const bool bothRoot = VLFileManager::isRunningWithRootPrivileges();  // one process holds both managers
  auto collected = ops::collectItemAtPath(dst, dst.store(), reference.folder->entryPath(reference.name),
                                          bothRoot ? kCollectReferenceAsRoot : kCollectReferenceByDates);
  if (!collected.value) return std::nullopt;
  const LinkMatchItem source{catalog, statusOf(info)};
  const LinkMatchItem twin{catalogOf(*collected.value), statusOf(*collected.value)};
  if (!referenceMatches(source, twin, bothRoot, p.options.linkMatchOptions)) return std::nullopt;
  // The link is made of the very item compared, never of what is under its name by then.
  if (auto linked = dst.store().linkHeldEntry(*reference.folder, reference.name, twin.status.st_ino, destination.at);
      !linked) {
    // A reference changed since it was compared is only not this file's twin.
    if (linked.error() != kDarwinENOENT) p.found.linkingDisabled = 1;
    return std::nullopt;
  }
  const uint64_t rsrc = p.options.ignoreResourceForks ? 0 : catalog.rsrcLogicalSize;
  p.figures.bytesRead += catalog.dataLogicalSize + catalog.rsrcLogicalSize;
  if (isRegularFile(catalog)) {
    p.figures.bytesWritten += catalog.dataLogicalSize + rsrc;
    if (p.options.trackLatestDate) {
      p.figures.totalDataSize += catalog.dataLogicalSize + rsrc;
      if (GU_CompareUTCDateTime(&catalog.contentModDate, &p.figures.latestDate) > 0)
        p.figures.latestDate = catalog.contentModDate;
    }
    ++p.figures.itemsCopied;
  }
  uint64_t reported = catalog.dataLogicalSize + catalog.rsrcLogicalSize;
  if (p.options.verifyCopy || p.found.verifyEachFile) reported *= 2;
  return progressCheckpoint(p, reported, false);
}

// Step 4: a symbolic link made again under the destination name; none when the item is no
// link after all (its content cannot be read though its mode says none), to be copied as a
// file.
std::optional<CopyStatus> copySymbolicLink(const CopyItem& source, const ops::CollectedItem& info,
                                           const CopyItem& destination, const std::string& name, CopyParams& p) {
  VLFileManager& src = sourceOf(p);
  VLFileManager& dst = destinationOf(p);
  auto content = ops::pathContentOfSymbolicLinkAtPath(src, src.store(), source.at);
  if (!content.value) {
    const int32_t code = content.leaves.value();
    if (!ops::fileExistsAtPath(src, src.store(), source.at).value.exists)
      logf("Bad link diag #1: [%d] at %s", code, source.path.c_str());
    const StructStat status = statusOf(info);
    if (S_ISLNK(status.st_mode)) {
      logf("Bad link diag #2: [%d] Mode: %d at %s", code, int(status.st_mode), source.path.c_str());
      return CopyStatus::onSource(kLinkNotCopiedErr).naming(source.path);
    }
    return std::nullopt;
  }
  if (name.empty() || name.find('/') != std::string::npos) {
    logf("Bad link diag #3: Appending %s to %s", name.c_str(), macfs::splitPath(destination.path).parent.c_str());
    return CopyStatus::onSource(kLinkNotCopiedErr).naming(source.path);
  }
  auto made = ops::createSymbolicLinkAtPath(dst, dst.store(), destination.at, *content.value);
  if (!made.value) {
    logf("Bad link diag #4: [%d] Creating: %s with %s", made.leaves.value(), destination.path.c_str(),
         content.value->c_str());
    return CopyStatus::onDestination(kLinkNotCopiedErr).naming(destination.path);
  }
  if (p.options.skipLinkMetadata) return CopyStatus();
  // The link was just made in its held folder: its information goes there.
  ItemInformation item = itemInformation(destination.at, info, p);
  item.info.catalog = catalogOf(info);
  ops::withoutLinkMarks(&item.info.catalog);  // nothing the link's read adds is stored
  item.flags |= ops::kApplyCatalogFailureIsNoError | ops::kApplySkipEmptyFinderInfo;
  const size_t failuresBefore = metadataFailureCount(p);
  CopyStatus applied = applyItemInformation(item, p);
  nameFailuresByPath(p, failuresBefore, destination.at, destination.path);
  return std::move(applied).naming(destination.path);
}

// Step 8: the source's sizes read again; a source whose forks are open or that is marked
// busy gets one more chance after a wait.
CopyStatus recheckSourceSizes(const CopyItem& source, const FSCatalogInfo& start, CopyParams& p) {
  VLFileManager& src = sourceOf(p);
  auto read = [&] { return ops::getCatalogInfoAtPath(src, src.store(), kRecheckFields, source.at).value; };
  auto now = read();
  if (now.code != 0 || !now.record) return {};
  const uint32_t type = ops::finderTypeOf(*now.record);
  if ((now.record->nodeFlags & kNodeForkOpen) || (type >= kBusyTypeFirst && type <= kBusyTypeLast)) {
    gBusySourceWait(kBusySourceSeconds);
    now = read();
    if (now.code != 0 || !now.record) return {};
  }
  const bool dataChanged = now.record->dataLogicalSize != start.dataLogicalSize;
  const bool rsrcChanged = !p.options.ignoreResourceForks && now.record->rsrcLogicalSize != start.rsrcLogicalSize;
  if (!dataChanged && !rsrcChanged) return {};
  if (src.auditEnabled() || destinationOf(p).auditEnabled()) {
    logError("Logical EOF mismatch:");
    logError("Data: %llu vs %llu", (unsigned long long)now.record->dataLogicalSize,
             (unsigned long long)start.dataLogicalSize);
    logError("Resource: %llu vs %llu", (unsigned long long)now.record->rsrcLogicalSize,
             (unsigned long long)start.rsrcLogicalSize);
  }
  return CopyStatus::onSource(kSourceChangedErr).naming(source.path);
}

bool holdsCompressedContent(const ops::CollectedItem& info) {
  const Value* es = info.attributes();
  return es && es->find(kCompressionAttribute);
}

// The made temporary's data fork, held open for its metadata and closed before the rename:
// a failure to close is the copy's failure (data may be lost with it). Any return closes it.
class HeldDataFork {
 public:
  HeldDataFork(VLFileManager& fm, int64_t fd) : fm_(fm), fd_(fd) {}
  HeldDataFork(const HeldDataFork&) = delete;
  HeldDataFork& operator=(const HeldDataFork&) = delete;
  ~HeldDataFork() { (void)close(); }
  int fd() const { return fd_ ? int(fd_) : -1; }  // -1: none held
  CopyStatus close() { return closeFork(fm_, std::exchange(fd_, 0), CopySide::Destination); }

 private:
  VLFileManager& fm_;
  int64_t fd_;
};

// The file's forks written under a temporary name beside `destination`, into `temporary`;
// `madeAs` receives what VLCopyItemsForks tells of the temporary it made. The first name is
// created without looking at it first: in a folder this copy made only someone racing the
// copy could hold it, and elsewhere it is rarely taken. A name found taken when the file is
// made is no longer noted (it is someone else's) and a free name is looked for once more.
// Without a name, `temporary` stays empty and the status, naming the destination, is the
// answer.
CopyStatus makeTemporaryCopy(const CopyItem& source, const CopyFolder& destinationFolder, const std::string& name,
                             const CopyItem& destination, CopyParams& p, std::optional<ops::TemporaryCopy>* temporary,
                             bool* made, MadeFile* madeAs) {
  VLFileManager& dst = destinationOf(p);
  const macfs::HeldFolder& folder = *destinationFolder.held;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 0) {
      temporary->emplace(ops::beginTemporaryCopyUnlooked(folder, name, p.at.noteBatch));
    } else {
      auto begun = ops::beginTemporaryCopy(dst, dst.store(), folder, name, p.at.noteBatch);
      if (!begun.value) {
        const int32_t code = begun.leaves.value();
        return CopyStatus::onDestination(code ? code : kIOErr).naming(destination.path);
      }
      *temporary = std::move(*begun.value);
    }
    CopyStatus result = VLCopyItemsForks(source.at, (*temporary)->path, p, false, true, made, madeAs);
    if (*made) {
      // The note names the very item made, so that the next start removes that item alone.
      if (madeAs->heldThen) (*temporary)->note.made(madeAs->heldThen->status.inode);
      else if (auto status = dst.store().itemStatus((*temporary)->path)) (*temporary)->note.made(status->inode);
    }
    if (*made || result.code() != ops::carbonCode(kDarwinEEXIST)) return result;
    (*temporary)->note.withdraw();
    if (attempt == 1) return result;
    temporary->reset();
  }
}

// The file written under a temporary name beside `destination`, with its information, and
// renamed into place: the copy's code. The temporary is removed again when the copy fails.
CopyStatus copyUnderTemporaryName(const CopyItem& source, ItemInformation& item, const CopyFolder& destinationFolder,
                                  const std::string& name, const CopyItem& destination, CopyParams& p) {
  VLFileManager& dst = destinationOf(p);
  // The temporary is made exclusively: when this copy made it, it is this copy's.
  bool made = false;
  std::optional<ops::TemporaryCopy> begun;
  MadeFile madeAs;
  CopyStatus result = makeTemporaryCopy(source, destinationFolder, name, destination, p, &begun, &made, &madeAs);
  HeldDataFork dataFork(dst, madeAs.dataFork);
  if (!begun) return result;
  ops::TemporaryCopy& temporary = *begun;
  auto removeWhatWasMade = [&](CopyStatus failed) {
    if (made) ops::removeOwnCopy(dst, dst.store(), temporary.path);
    return failed;
  };
  if (!result.ok()) return removeWhatWasMade(std::move(result).namingBySide(source.path, destination.path));

  item.info.path = temporary.path;
  item.info.current = madeAs.heldThen ? &*madeAs.heldThen : nullptr;
  item.info.openFile = dataFork.fd();
  const size_t failuresBefore = metadataFailureCount(p);
  CopyStatus applied = applyItemInformation(item, p, source.at, temporary.path);
  nameFailuresByPath(p, failuresBefore, temporary.path, destination.path);
  if (!applied.ok()) return removeWhatWasMade(std::move(applied).naming(destination.path));
  if (CopyStatus closed = dataFork.close(); !closed.ok())
    return removeWhatWasMade(std::move(closed).naming(destination.path));
  if (auto placed = ops::placeTemporaryCopy(dst.store(), temporary, item.flags & ops::kApplyFlags); !placed)
    return removeWhatWasMade(CopyStatus::onDestination(ops::carbonCode(placed.error())).naming(destination.path));
  return {};
}

// Whether the file can be made without a name and named once complete, never replacing: in
// a folder this copy made, where its name is new, or as the item copied, whose name was
// found free (what takes it meanwhile fails the copy, as the rename that never replaces
// does). Every step of its information must then go through its descriptor, as the owner,
// mode, times and creation date of a file do for root (whose owner change is not refused,
// which would send the catalog write's fall-backs to the path). What goes by path keeps
// the temporary name: an ACL, attributes, flags, a resource fork, Finder info, a lock, a
// backup date, set-ID bits (put back by path after the owner change), the comment of the
// item copied, the compare of a verified copy, a drop box's tolerated failures.
bool copiesUnnamed(const ItemInformation& item, CopyParams& p) {
  constexpr uint32_t kStepsByPath =
      ops::kApplyAcl | ops::kApplyAttributes | ops::kApplyFlags | ops::kApplyComment | ops::kApplyTags;
  constexpr uint32_t kSetIdBits = 06000;
  const FSCatalogInfo& c = item.info.catalog;
  const bool noFinderInfo = allZero(c.finderInfo) && allZero(c.extFinderInfo);
  const bool noBackupDate = c.backupDate.highSeconds == 0 && c.backupDate.lowSeconds == 0 && c.backupDate.fraction == 0;
  const bool byDescriptor = !p.options.verifyCopy && !p.options.destinationIsDropBox &&
                            p.at.rsrcForkSize == 0 && item.sourceAclAttributes == false &&
                            !(item.flags & kStepsByPath) && !(item.info.status.st_mode & kSetIdBits) && noFinderInfo &&
                            noBackupDate && !(c.nodeFlags & ops::kNodeLocked);
  if (!byDescriptor) return false;
  if (!p.found.runsAsRoot) p.found.runsAsRoot = VLFileManager::isRunningWithRootPrivileges();
  return *p.found.runsAsRoot;
}

// The file made without a name in its held folder, written with its information through
// its descriptor and named when complete: a copy cut short, by a failure or a kill, leaves
// nothing, with no note and no rename. Empty when the file could not be made so (a volume
// without unnamed files): the caller copies it under a temporary name. The file is made
// with the permissions it is to keep, which nothing can use before it is named: where the
// folder narrows none of them, its information then has no mode left to write.
std::optional<CopyStatus> copyUnnamed(const CopyItem& source, ItemInformation& item, const CopyFolder& folder,
                                      const std::string& name, CopyParams& p) {
  VLFileManager& dst = destinationOf(p);
  const CopyItem destination = folder.entry(name);
  bool made = false;
  MadeFile madeAs;
  const UnnamedFile unnamed{*folder.held, item.info.catalog.permissions.mode & 0777u};
  CopyStatus result = VLCopyItemsForks(source.at, destination.at, p, false, true, &made, &madeAs, &unnamed);
  HeldDataFork dataFork(dst, madeAs.dataFork);
  if (!made) return std::nullopt;
  if (!result.ok()) return std::move(result).namingBySide(source.path, destination.path);
  item.info.path = destination.at;
  item.info.current = madeAs.heldThen ? &*madeAs.heldThen : nullptr;
  item.info.openFile = dataFork.fd();
  const size_t failuresBefore = metadataFailureCount(p);
  CopyStatus applied = applyItemInformation(item, p, source.at, destination.at);
  nameFailuresByPath(p, failuresBefore, destination.at, destination.path);
  if (!applied.ok()) return std::move(applied).naming(destination.path);
  // The name was new or found free: it is taken only by someone racing the copy, and as
  // for the rename, the copy fails.
  if (auto named = dst.store().nameUnnamedFileIn(dataFork.fd(), *folder.held, name); !named)
    return CopyStatus::onDestination(ops::carbonCode(named.error())).naming(destination.path);
  if (CopyStatus closed = dataFork.close(); !closed.ok()) {
    ops::removeOwnCopy(dst, dst.store(), destination.at);
    return std::move(closed).naming(destination.path);
  }
  return CopyStatus();
}

// Steps 5 to 7 and 10 for a file that is copied: forks, information, counters. The file is
// written unnamed or under a temporary name beside its own and given its name, never
// replacing, once its forks and information are complete, so the destination name holds
// the whole file or nothing.
CopyStatus copyFileContents(const CopyItem& source, const ops::CollectedItem& info, FSCatalogInfo catalog,
                            const CopyFolder& destinationFolder, const std::string& name, CopyParams& p,
                            std::optional<bool> sourceAclAttributes) {
  const CopyItem destination = destinationFolder.entry(name);
  VLFileManager& dst = destinationOf(p);
  const bool alias = isAliasRecord(catalog);
  const uint64_t writtenBefore = p.figures.bytesWritten;
  // The name is someone else's: the create error. Inside a folder this copy made, a name
  // is only taken by someone racing it; one taken after this look is found by the rename
  // or the naming of the unnamed file, which never replace.
  if (p.at.folderDepth == 0 && dst.store().itemStatus(destination.at))
    return CopyStatus::onDestination(ops::carbonCode(kDarwinEEXIST)).naming(destination.path);
  ItemInformation item = itemInformation(destination.at, info, p);
  item.sourceAclAttributes = sourceAclAttributes;
  if (p.at.folderDepth == 0 && p.options.preserveComments) {
    item.info.comment = info.comment();
    item.flags |= ops::kApplyComment;
  }
  item.info.catalog = catalog;
  item.flags |= ops::kApplySkipEmptyFinderInfo;
  std::optional<CopyStatus> placed;
  if (copiesUnnamed(item, p)) placed = copyUnnamed(source, item, destinationFolder, name, p);
  if (!placed) placed = copyUnderTemporaryName(source, item, destinationFolder, name, destination, p);
  if (alias) p.figures.bytesWritten = writtenBefore;
  if (!placed->ok()) return std::move(*placed);

  if (holdsCompressedContent(info)) {
    p.figures.bytesRead += catalog.dataLogicalSize;
    p.figures.bytesWritten += catalog.dataLogicalSize;
    if (CopyStatus r = progressCheckpoint(p, catalog.dataLogicalSize, false); !r.ok()) return r;
  }
  if (alias && p.at.folderDepth > 0) {
    if (!p.found.aliasPaths || !p.found.aliasPaths->isArray())
      p.found.aliasPaths = std::make_shared<Value>(Value::array());
    p.found.aliasPaths->arrayValue().push_back(Value(destination.path));
  }
  if (!isRegularFile(catalog)) return {};
  trackCopiedItem(p, destination.at, catalog.contentModDate, true);
  if (p.options.verifyCopy || p.found.verifyEachFile) {
    if (CopyStatus r = recheckSourceSizes(source, catalog, p); !r.ok()) return r;
    if (p.found.verifyEachFile) {
      const auto [folder, name] = folderAndNameOf(destination.at);
      if (CopyStatus r = VLStreamedVerifyItemTopLevel(source.at, folder, name, p); !r.ok())
        return std::move(r).naming(destination.path);
    }
  }
  ++p.figures.itemsCopied;
  return {};
}

}  // namespace

void setBusySourceWait(BusySourceWait wait) { gBusySourceWait = wait ? wait : sleepSeconds; }

CopyStatus VLCopyFile(const CopyFolder& sourceFolder, const std::string& sourceName, const ops::CollectedItem& info,
                      const CopyFolder& destinationFolder, const std::string& name, CopyParams& p,
                      std::optional<bool> sourceAclAttributes) {
  FSCatalogInfo catalog = catalogOf(info);
  const CopyItem source = sourceFolder.entry(sourceName);
  const CopyItem destination = destinationFolder.entry(name);

  if (std::optional<CopyStatus> linked = linkedFromReference(catalog, info, destination, p)) return std::move(*linked);

  p.at.dataForkSize = catalog.dataLogicalSize;
  p.at.rsrcForkSize = p.options.ignoreResourceForks ? 0 : catalog.rsrcLogicalSize;

  if (ops::finderTypeOf(catalog) == ops::kSymbolicLinkType) {
    if (std::optional<CopyStatus> copied = copySymbolicLink(source, info, destination, name, p))
      return std::move(*copied);
    // Claimed to be a link but is none: copied as the file it is, without the link's marks.
    ops::withoutLinkMarks(&catalog);
  }
  return copyFileContents(source, info, catalog, destinationFolder, name, p, sourceAclAttributes);
}

}  // namespace ha::copy
