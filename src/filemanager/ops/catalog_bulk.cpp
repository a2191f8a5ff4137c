#include "filemanager/ops/catalog_bulk.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/console_log.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "base/utf8.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"

namespace ha::ops {
namespace {

// Names whose facts are read ahead at a time: long runs, since each hand-over between the
// threads costs.
constexpr size_t kReadAheadNames = 512;

// The next name of the folder, the one read ahead first.
macfs::Result<std::optional<std::string>> nextName(FolderIterator& it) {
  if (!it.pending.empty()) {
    std::string name = std::move(it.pending.front());
    it.pending.pop_front();
    return std::optional<std::string>(std::move(name));
  }
  if (it.reachedEnd) return std::optional<std::string>();
  return it.cursor->next();
}

// The iterator's folder now: its path, where the last read found it while that path still
// names it, else through its reference; and its status there, read once for both.
struct FolderNow {
  std::string path;
  macfs::Result<macfs::ItemStatus> status;
};
macfs::Result<FolderNow> folderNow(macfs::Store& store, FolderIterator& it) {
  if (it.lastPath) {
    auto at = store.itemStatus(it.lastPath->path);
    if (at && at->device == it.lastPath->device && at->inode == it.lastPath->inode)
      return FolderNow{it.lastPath->path, std::move(at)};
    it.lastPath.reset();
  }
  // A held folder's iterator has no reference: its folder is gone.
  if (it.folder.isNull()) return macfs::Failure{kFileNotFoundErr};
  auto path = store.pathForReference(it.folder);
  if (!path) return macfs::Failure{path.error()};
  auto at = store.itemStatus(*path);
  if (at) it.lastPath = FolderIterator::KnownPath{*path, at->device, at->inode, {}};
  return FolderNow{*path, std::move(at)};
}

// The volume of the iterator's folder, looked up again only when the folder is found at a
// new path or as another item (the same item stays on its volume).
macfs::Result<VolumeFacts> folderVolume(macfs::Store& store, FolderIterator& it, const std::string& folder) {
  if (it.lastPath && it.lastPath->path == folder && it.lastPath->volume)
    return VolumeFacts{it.lastPath->device, it.lastPath->volume->rootInode, it.lastPath->volume->refNum};
  auto facts = volumeFactsOf(store, folder);
  if (facts && it.lastPath && it.lastPath->path == folder && it.lastPath->device == facts->device)
    it.lastPath->volume = FolderIterator::KnownPath::Volume{facts->rootInode, facts->refNum};
  return facts;
}

}  // namespace

AuditArg auditResult(const IteratorResult& r) { return AuditArg::plain(std::to_string(r.code)); }
AuditArg auditResult(const BulkCatalogResult& r) {
  return AuditArg::plain(std::to_string(r.code) + " count: " + std::to_string(r.count));
}

namespace {

Outcome<IteratorResult> iteratorFailure(int code) { return {{int16_t(code), 0}, LastError::code(code)}; }

// An iterator over the folder at `path`, found through `folder` (null for a held folder,
// which `known` names for good).
Outcome<IteratorResult> openIteratorAt(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                       const macfs::ItemRef& folder, std::optional<FolderIterator::KnownPath> known) {
  auto place = fm.sessionDescriptors().take();
  if (!place) return iteratorFailure(kTooManyFilesOpenErr);
  auto cursor = store.openFolder(path);
  if (!cursor) return iteratorFailure(classicCode(cursor.error()));
  auto times = cursor.value()->times();
  if (!times) return iteratorFailure(classicCode(times.error()));
  auto it = std::make_shared<FolderIterator>();
  it->place = std::move(*place);
  it->folder = folder;
  it->cursor = std::move(cursor.value());
  it->openedAt = *times;
  it->lastPath = std::move(known);
  return {{0, fm.folderIterators().add(std::move(it))}, LastError::code(0)};
}

}  // namespace

Outcome<IteratorResult> openIteratorForFolder(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder) {
  if (folder.isNull()) return iteratorFailure(kParamErr);
  auto path = store.pathForReference(folder);
  if (!path) return iteratorFailure(path.error());
  // Where the reference was just found, with the item there: the first bulk read takes the
  // folder from it with one status read, as later reads do, instead of resolving it again.
  std::optional<FolderIterator::KnownPath> known;
  if (auto at = store.itemStatus(*path)) known = FolderIterator::KnownPath{*path, at->device, at->inode, {}};
  return openIteratorAt(fm, store, *path, folder, std::move(known));
}

Outcome<IteratorResult> openIteratorForHeldFolder(VLFileManager& fm, macfs::Store& store, const std::string& held) {
  if (!macfs::isHeldFolderOwnPath(held)) return iteratorFailure(kParamErr);
  auto status = store.itemStatus(held);
  if (!status) return iteratorFailure(classicCode(status.error()));
  return openIteratorAt(fm, store, held, {}, FolderIterator::KnownPath{held, status->device, status->inode, {}});
}

Outcome<int16_t> closeIterator(VLFileManager& fm, macfs::Store&, uint64_t iterator) {
  const int16_t code = fm.folderIterators().remove(iterator) ? 0 : kParamErr;
  return {code, LastError::code(code)};
}

Outcome<BulkCatalogResult> getBulkCatalogInfo(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                              uint64_t iterator, const VLIDMappingDelegateProtocol* delegate,
                                              BulkWants wants) {
  const auto settings = fm.settings();
  const uint32_t most = wants.most != 0 ? wants.most : settings->bulkRetrievalCount();
  BulkCatalogResult r;
  if (wants.records) r.records.assign(most, FSCatalogInfo{});
  if (wants.refs) r.refs.reserve(most);
  if (wants.names) r.names.reserve(most);
  if (wants.posixNames) r.posixNames.reserve(most);
  if (wants.metadata) {
    r.metadata.reserve(most);
    r.clientAttributes.reserve(most);
  }
  auto done = [&](int16_t code) {
    r.code = code;
    if ((code == 0 || code == kNoMoreItemsErr) && wants.records) {
      for (uint32_t i = 0; i < r.count; ++i) mapRecordIDs(&r.records[i], delegate);
      if (settings->abortAggregation) r.code = kUserCanceledErr;
    }
    return Outcome<BulkCatalogResult>{std::move(r), LastError::code(code)};
  };
  auto it = fm.folderIterators().find(iterator);
  if (!it) return done(kParamErr);
  std::lock_guard busy(it->busy);
  auto now = folderNow(store, *it);
  if (!now) return done(int16_t(now.error()));
  const std::string* folder = &now->path;
  const uint32_t bits = effectiveBitmap(*settings, bitmap);
  // The volume only for the fields that need it.
  std::optional<VolumeFacts> volume;
  if (bits & (kFSCatInfoVolume | kFSCatInfoNodeID | kFSCatInfoParentDirID)) {
    auto facts = folderVolume(store, *it, *folder);
    if (!facts) return done(classicCode(facts.error()));
    volume = *facts;
  }

  const bool readAhead = wants.readAhead && store.entryFactsOnAnyThread();
  const macfs::EntryWants entryWants{bool(bits & kFSCatInfoUserPrivs), bool(bits & kFSCatInfoRsrcSizes),
                                     wants.refs && wants.refsOfOtherItems};
  // The facts read ahead of the name, when read for the same folder path and wants.
  auto readAheadFacts = [&](const std::string& name) -> std::optional<macfs::EntryFacts> {
    if ((!it->ready || it->readyAt == it->ready->names.size()) && it->readingAhead) {
      it->ready = it->ahead->take();
      it->readyAt = 0;
      it->readingAhead = false;
    }
    auto& ready = it->ready;
    if (!ready || it->readyAt == ready->names.size() || ready->names[it->readyAt] != name ||
        ready->folder != *folder || ready->wants.access != entryWants.access ||
        ready->wants.resourceFork != entryWants.resourceFork) {
      ready.reset();
      return std::nullopt;
    }
    macfs::EntryFacts read = std::move(ready->facts[it->readyAt++]);
    if (entryWants.reference && read.metadata)
      read.reference = store.entryReference(*it->cursor, *folder, name, read);
    return read;
  };
  // The folder's own status gives its items' parent IDs.
  const macfs::Result<macfs::ItemStatus>* parent = bits & kFSCatInfoParentDirID ? &now->status : nullptr;
  int16_t code = 0;
  while (r.count < most) {
    auto name = nextName(*it);
    if (!name) {
      code = classicCode(name.error());
      break;
    }
    if (!*name) {
      it->reachedEnd = true;
      break;
    }
    if (!wants.posixNames && !isValidUtf8(**name)) {
      if (!it->reportedBadName) logError("Items whose names are not UTF-8 are left out of the listing of %s", folder->c_str());
      it->reportedBadName = true;
      continue;
    }
    const std::string path = macfs::joinPath(*folder, **name);
    // What the record and the reference need of the item, read relative to the open folder.
    auto ahead = readAhead ? readAheadFacts(**name) : std::nullopt;
    const macfs::EntryFacts facts = ahead ? std::move(*ahead) : store.entryFacts(*it->cursor, *folder, **name, entryWants);
    auto call = catalogInfoOfPath(store, path, bits, volume ? &*volume : nullptr, {&facts, parent});
    if (call.code == kFileNotFoundErr) continue;  // gone since the folder was read
    if (call.code != 0) {
      it->pending.push_front(std::move(**name));  // read again by the next call
      code = call.code;
      break;
    }
    if (wants.refs) {
      const bool folderOrLink = (call.record.nodeFlags & kNodeIsDirectory) ||
                                std::memcmp(call.record.finderInfo, &kSymbolicLinkType, 4) == 0;
      auto ref = facts.reference                             ? *facts.reference
                 : wants.refsOfOtherItems || folderOrLink ? store.referenceForPath(path)
                                                           : macfs::Result<macfs::ItemRef>(macfs::ItemRef{});
      r.refs.push_back(ref ? *ref : macfs::ItemRef{});
    }
    if (wants.metadata) {
      r.metadata.push_back(*facts.metadata);
      r.clientAttributes.push_back(facts.clientAttributes);
    }
    if (wants.names) {
      std::string hfs = **name;
      std::replace(hfs.begin(), hfs.end(), ':', '/');
      HFSUniStr255 n{};
      GU_GetHFSUniStrFromString(hfs, &n);
      r.names.push_back(n);
    }
    if (wants.posixNames) r.posixNames.push_back(std::move(**name));  // its last use
    if (wants.records) r.records[r.count] = call.record;
    ++r.count;
  }
  // Read one name ahead, so that the call that returns the last items says so.
  // With read-ahead, a run of names past those whose facts are at hand: their facts are read
  // while the caller works.
  const size_t atHand = it->ready ? it->ready->names.size() - it->readyAt : 0;
  const size_t namesAhead = code == 0 ? (readAhead ? atHand + kReadAheadNames : 1) : 0;
  while (!it->reachedEnd && it->pending.size() < namesAhead) {
    auto ahead = it->cursor->next();
    if (!ahead) break;  // read again by the next call
    if (!*ahead) it->reachedEnd = true;
    if (*ahead) it->pending.push_back(std::move(**ahead));
  }
  if (code == 0 && it->reachedEnd && it->pending.empty()) code = kNoMoreItemsErr;
  if (auto now = it->cursor->times()) r.containerChanged = !(*now == it->openedAt);
  if (readAhead && code == 0 && !it->readingAhead && it->pending.size() > atHand) {
    if (!it->ahead) it->ahead = std::make_unique<macfs::EntryFactsAhead>();
    it->readingAhead = true;
    it->ahead->start(store, *it->cursor, *folder, {it->pending.begin() + atHand, it->pending.end()}, entryWants);
  }
  return done(code);
}

}  // namespace ha::ops
