// VLCopyItemTopLevel: the record made ready, the destination folder checked, the item
// copied, aliases repaired, figures finished.
#include "filemanager/copy/tree_copy.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "base/guid.h"
#include "filemanager/copy/copy_with_params.h"
#include "filemanager/copy/destination_folder_cache.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/pooled_folders.h"
#include "filemanager/copy/streamed_copy.h"
#include "filemanager/copy/tree_copy_parts.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/ops/alias_files.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/held_tree.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/removal.h"

namespace ha::copy {
namespace {

using namespace tree;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBusySecondsSince1904 = 0x4F3AFDB0;
constexpr uint32_t kDefaultMaxFolderDepth = 200;
constexpr uint32_t kAliasDates = 0x3E0;  // the five dates

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Step 11: alias files of the copy pointed at their targets again, their dates kept. Each is
// reached from the copy's top `name` in the held `folder`, through the copy's folders held
// without following a link, never by its path looked up again.
void repairAliases(CopyParams& p, const CopyFolder& folder, const std::string& name) {
  if (!p.found.aliasPaths || !p.found.aliasPaths->isArray()) return;
  VLFileManager& dst = destinationOf(p);
  auto holder = dst.store().holdFolder(folder.self().at);
  if (!holder) {
    p.found.aliasPaths.reset();
    return;
  }
  ops::HeldTree copy(dst.store(), std::move(holder.value()), name);
  const std::string top = childPath(folder.path, name) + "/";
  for (const Value& alias : p.found.aliasPaths->arrayValue()) {
    if (!alias.isString() || !alias.stringValue().starts_with(top)) continue;
    const std::string& path = alias.stringValue();
    auto at = copy.itemPath(path.substr(top.size()));
    if (!at) continue;
    auto dates = ops::getCatalogInfoAtPath(dst, dst.store(), kAliasDates, *at);
    if (dates.value.code != 0 || !dates.value.record) continue;
    // An alias whose target lies outside the copy keeps pointing where it did: no failure.
    (void)ops::fixAliasAtPath(dst, dst.store(), *at);
    // Written on the entry reached, not by a reference that would be turned back into a
    // path. Dates that cannot be put back leave the alias as it is: the copy is whole.
    (void)ops::setCatalogOfPath(dst, dst.store(), *dates.value.record, kAliasDates, *at);
  }
  p.found.aliasPaths.reset();
}

void resetRecord(CopyParams& p) {
  p.progress.lastReportTicks = copyTicks();
  p.progress.bytesSinceReport = 0;
  p.found.verifyEachFile = 0;
  p.figures.itemsCopied = 0;
  p.found.linkingDisabled = 0;
  p.figures.overheadTime = p.figures.copyTime = 0;
  p.figures.latestDate = {};
  p.figures.totalDataSize = 0;
  p.fileSystem.sourceFolder.clear();
  p.fileSystem.destinationFolder.clear();
  if (p.options.maxFolderDepth == 0) p.options.maxFolderDepth = kDefaultMaxFolderDepth;
  if (p.options.uiDelegate) {
    p.options.uiDelegate->setSkipFileCopy(false);
    p.options.uiDelegate->setPauseFileCopy(false);
    p.options.uiDelegate->setAbortFileCopy(false);
  }
}

bool hashVerificationPossible(const CopyParams& p) {
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;
  using ha::Capability;
  return &src != &dst && src.settings()->capability(Capability::supportsAggregateDiscreteTask) &&
         dst.settings()->capability(Capability::supportsAggregateDiscreteTask) &&
         (src.isHalvoAgentCompatible() || dst.isHalvoAgentCompatible());
}

// The final hash verification of the whole item; a copy that differs is removed. Both sides
// are read, and the copy removed, through the folders the copy held (`source` is the item's
// entry in its held folder), never by the client's paths looked up again. Alias files are
// left out of a folder's hashes.
CopyStatus verifyWholeItem(const std::string& source, const CopyFolder& folder, const std::string& name, CopyParams& p,
                           bool isFolder) {
  const uint8_t ignoredAliases = p.options.ignoreAliasFiles;
  if (isFolder) p.options.ignoreAliasFiles = 1;
  const std::string copy = folder.entry(name).at;
  CopyStatus result = exceptionsLogged(
      "verify", [&] { return VLStreamedVerifyItemTopLevel(source, folderAndNameOf(copy).first, name, p); });
  p.options.ignoreAliasFiles = ignoredAliases;
  if (!result.ok()) {
    VLFileManager& dst = destinationOf(p);
    (void)ops::removeFileAtPath(dst, dst.store(), copy);  // best effort: `result` is the answer
  }
  return result;
}

// The note of the temporary copies of files a thread copies one request at a time, emptied
// after each and removed when the thread ends.
ops::CopyNoteBatch& threadNotes() {
  thread_local ops::CopyNoteBatch notes;
  return notes;
}

// Steps 6 to 13 (the record already reset).
CopyStatus copyItem(const std::string& source, const std::string& folder, const std::string& name, CopyParams& p,
                    bool hashVerification, bool tokenOfItsOwn) {
  VLFileManager& src = sourceOf(p);
  VLFileManager& dst = destinationOf(p);
  // The folders a copy by path was given, held as its paths were checked, are used once.
  const std::shared_ptr<ClientCopyFolders> given = std::exchange(p.at.clientFolders, nullptr);
  CopyOutcome<std::optional<CopyFolder>> destination =
      given ? takeHeldFolder(folder, given->destination) : holdNamedFolder(dst, folder);
  // The folder's record is read from the folder held; a folder that could not be held is
  // collected by its path only to tell why, as before.
  DestinationFolder target =
      destinationFolderInformation(dst, folder, destination.value ? destination.value->self().at : folder);
  if (!target.catalog) return CopyStatus::onDestination(target.code != 0 ? target.code : kIOErr).naming(folder);
  p.options.destinationIsDropBox = isDropBoxFolder(*target.catalog);
  if (!destination.value) return std::move(destination.status).on(CopySide::Destination).naming(folder);

  // The item is read through its folder, held once; without that folder, its own look-up
  // tells why it cannot be copied.
  const macfs::PathParts sourceParts = macfs::splitPath(source);
  CopyOutcome<std::optional<CopyFolder>> sourceFolder;
  if (!sourceParts.leaf.empty()) {
    const std::string parent = sourceParts.parent.empty() ? "." : sourceParts.parent;
    sourceFolder = given ? takeHeldFolder(parent, given->sourceFolder) : holdNamedFolder(src, parent);
  }
  const std::string sourceAt = sourceFolder.value ? sourceFolder.value->entry(sourceParts.leaf).at : source;
  auto collected = ops::collectItemAtPath(src, src.store(), sourceAt, VLCalcAuxDataFromParams(p));
  if (!collected.value || !sourceFolder.value) {
    int32_t code = sourceFolder.status.code();
    if (collected.value) return CopyStatus::onSource(code != 0 ? code : kParamErr).naming(source);
    code = collected.leaves.value();
    return CopyStatus::onSource(code != 0 ? code : kIOErr).naming(source);
  }
  const ops::CollectedItem& info = *collected.value;
  const auto start = Clock::now();
  bool verifyAtEnd = hashVerification;
  CopyStatus result;
  const bool isFolder = catalogOf(info).nodeFlags & ops::kNodeIsDirectory;
  if (isFolder) {
    // The reference folder is looked up once, as the client named it, and held; its items are
    // reached through it and through its folders held beneath it.
    if (p.options.linkReferencePath && p.options.linkReferencePath->isString())
      if (auto held = dst.store().holdFolder(p.options.linkReferencePath->stringValue()))
        p.at.linkReference = LinkReferenceItem{std::shared_ptr<const macfs::HeldFolder>(std::move(held.value())), ""};
    if (!p.at.linkReference) p.options.linkReferencePath.reset();
    if (hashVerification && p.at.linkReference) {
      p.found.verifyEachFile = 1;
      verifyAtEnd = false;
    }
    if (FolderTaskPool* pool = folderPoolFor(p, tokenOfItsOwn, hashVerification, folder))
      p.folderTasks = std::make_shared<FolderTasks>(*pool);
    result = VLCopyFolder(*sourceFolder.value, sourceParts.leaf, info, *destination.value, name, p);
    if (result.ok() && p.options.trackLatestDate) --p.figures.itemsCopied;
    if (p.found.verifyEachFile) {
      p.options.verifyCopy = 1;
      p.found.verifyEachFile = 0;
    }
  } else {
    // A file's reference is the entry the reference path names, in its folder held once.
    if (p.options.linkReferencePath && p.options.linkReferencePath->isString()) {
      const macfs::PathParts reference = macfs::splitPath(macfs::itemPath(p.options.linkReferencePath->stringValue()));
      if (macfs::isSingleName(reference.leaf))
        if (auto held = dst.store().holdFolder(reference.parent.empty() ? "." : reference.parent))
          p.at.linkReference =
              LinkReferenceItem{std::shared_ptr<const macfs::HeldFolder>(std::move(held.value())), reference.leaf};
    }
    // The file's temporary is noted in its thread's note, held open from one request to the next.
    ops::CopyNoteBatch& notes = threadNotes();
    {
      NoteBatchStep noting(p, notes);
      result = VLCopyFile(*sourceFolder.value, sourceParts.leaf, info, *destination.value, name, p, info.aclAttributes);
    }
    notes.clear();
  }
  // Sub-folders copied side by side add up more copying time than went by.
  const double elapsed = secondsSince(start);
  p.figures.copyTime = std::min(p.figures.copyTime, elapsed);
  p.figures.overheadTime = elapsed - p.figures.copyTime;
  if (!target.reused) dateDestinationFolderEntry(dst, folder, *target.catalog);

  if (result.ok()) repairAliases(p, *destination.value, name);
  if (verifyAtEnd) {
    p.options.verifyCopy = 1;
    if (result.ok()) result = verifyWholeItem(sourceAt, *destination.value, name, p, isFolder);
  }
  return result;
}

}  // namespace

UTCDateTime busyCreationDate() {
  static const UTCDateTime busy = [] {
    UTCDateTime d{};
    d.lowSeconds = kBusySecondsSince1904;
    return d;
  }();
  return busy;
}

ops::Outcome<CopyFigures> VLCopyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                             const std::string& name, CopyParams& p) {
  if (!p.options.sourceManager || !p.options.destinationManager) return {p.figures, ops::LastError::code(kParamErr)};
  const std::shared_ptr<Value> savedReference = p.options.linkReferencePath;
  const bool madeToken = !p.options.copyToken;
  if (madeToken) p.options.copyToken = std::make_shared<Value>(generateGUID());

  const bool hashVerification = p.options.verifyCopy && hashVerificationPossible(p);
  if (hashVerification) p.options.verifyCopy = 0;
  p.options.verifyByHash = hashVerification;
  resetRecord(p);

  CopyStatus result = exceptionsLogged(
      "main", [&] { return copyItem(source, destinationFolder, name, p, hashVerification, madeToken); });

  if (p.figures.copyTime > 0.001) {
    p.figures.bytesCopied = uint64_t(double(p.figures.bytesCopied) / p.figures.copyTime);
  } else {
    p.figures.bytesCopied = 0;
    p.figures.copyTime = 0;
  }
  p.failure = result.failure();  // none after a success
  if (madeToken) p.options.copyToken.reset();
  p.folderTasks.reset();  // the tasks' shared state ends with the copy
  p.options.linkReferencePath = savedReference;
  p.at.linkReference.reset();
  return {p.figures, ops::LastError::code(result.code())};
}

}  // namespace ha::copy
