// VLCopyFolder: a folder made busy, its files, then its sub-folders, then its own
// information.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/pooled_folders.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/copy/tree_copy_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/collected_entries.h"
#include "filemanager/ops/collected_entry.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/collection_applier.h"
#include "filemanager/ops/copies_under_way.h"
#include "filemanager/ops/folder_collection.h"
#include "filemanager/ops/listed_items.h"

namespace ha::copy {
namespace {

using namespace tree;

// Text encoding, node flags, the five dates, Finder and extended Finder information.
constexpr uint32_t kNewFolderFields = 0x1BE3;
constexpr uint32_t kCollectAttributeSet = ops::kCollectAttributes | ops::kCollectCompressed;
// A new folder's mode until its own information is applied after its contents.
constexpr uint32_t kNewFolderPermissions = 0755;

// Keeps folderDepth balanced on every return.
struct DepthStep {
  explicit DepthStep(CopyParams& p) : p_(p) { ++p_.at.folderDepth; }
  ~DepthStep() { --p_.at.folderDepth; }
  CopyParams& p_;
};

// The reference tree's folder for a folder being copied: the entry its reference names, held
// without following a link (the top's own folder as it is, with no name); none where there is
// no such folder.
std::shared_ptr<const macfs::HeldFolder> referenceFolderOf(VLFileManager& destination, const CopyParams& p) {
  if (!p.at.linkReference) return nullptr;
  const LinkReferenceItem& reference = *p.at.linkReference;
  if (reference.name.empty()) return reference.folder;
  auto held = destination.store().holdCopiedFolderEntry(*reference.folder, reference.name, true);
  if (!held) return nullptr;
  return std::shared_ptr<const macfs::HeldFolder>(std::move(held.value()));
}

// Names an item's reference in the folder's reference folder while the item is copied.
struct ReferenceStep {
  ReferenceStep(CopyParams& p, const std::shared_ptr<const macfs::HeldFolder>& folder, const std::string& name)
      : p_(p), saved_(p.at.linkReference) {
    if (folder)
      p_.at.linkReference = LinkReferenceItem{folder, name};
    else
      p_.at.linkReference.reset();
  }
  ~ReferenceStep() { p_.at.linkReference = saved_; }
  CopyParams& p_;
  std::optional<LinkReferenceItem> saved_;
};

// Tells the copies of a folder's files whether the folder holds no default ACL; its
// sub-folders look at their own.
struct DefaultAclStep {
  DefaultAclStep(CopyParams& p, bool none) : p_(p), saved_(p.at.folderHoldsNoDefaultAcl) {
    p_.at.folderHoldsNoDefaultAcl = none;
  }
  ~DefaultAclStep() { end(); }
  void end() { p_.at.folderHoldsNoDefaultAcl = saved_; }
  CopyParams& p_;
  bool saved_;
};

std::string nameOf(const ops::CollectedItem& entry) { return entry.name.value_or(std::string()); }

// Step 4: the listing, with the fall-back for attributes too large for one listing: the
// listing without them, each item then collected on its own with the whole word. Folders
// too: their entries in that listing lack the attributes the copy must give them.
struct Listing {
  std::optional<Value> entries;
  int32_t code = 0;
  bool oneByOne = false;
};

// With the fall-back: the item collected on its own, or the collection's code met on the
// source, naming the item.
CopyOutcome<ops::CollectedItem> collectOnItsOwn(VLFileManager& source, const CopyItem& item, uint32_t word) {
  auto collected = ops::collectItemAtPath(source, source.store(), item.at, word);
  if (collected.value) return {std::move(*collected.value), {}};
  const int32_t code = collected.leaves.value();
  return {{}, CopyStatus::onSource(code != 0 ? code : kIOErr).naming(item.path)};
}

Listing folderListing(VLFileManager& source, const std::string& folder, uint32_t word) {
  // The facts of the folder's items are read by this thread: no thread per folder and no
  // hand-over of each batch between two threads.
  auto listed = ops::collectContentsOfFolderOnThisThread(source, source.store(), folder, word);
  int32_t code = listed.leaves.value();
  if (listed.value) return {std::move(listed.value), 0, false};
  if (code == ops::kAttributesTooLarge) {
    auto again = ops::collectContentsOfFolderOnThisThread(source, source.store(), folder, word & ~kCollectAttributeSet);
    if (again.value) return {std::move(again.value), 0, true};
    code = again.leaves.value();
  }
  return {std::nullopt, code, false};
}

// A listed file with its place in the listing.
struct ListedFile {
  size_t at;
  ops::CollectedItem item;
};

// Files in the order of their inode numbers (the listing's order among equals). A folder
// lists in its own order (ext4's is a hash of the names), while its files' inodes and, mostly,
// their data lie on the disk in the order the inodes were given out: read in that order, a
// cold folder is read forward, with few seeks, as cp reads it. Sub-folders keep the listing's
// order: on xfs, which lists in the order items were made, that spreads the folders copied
// side by side over its allocation groups, where inode order would gather them in one and
// have their copies wait for its locks.
void sortByInode(std::vector<ListedFile>& files) {
  auto inode = [](const ListedFile& f) { return f.item.status ? f.item.status->st_ino : 0; };
  std::stable_sort(files.begin(), files.end(), [&](const ListedFile& a, const ListedFile& b) { return inode(a) < inode(b); });
}

}  // namespace

CopyStatus VLCopyFolder(const CopyFolder& sourceFolder, const std::string& sourceName, const ops::CollectedItem& info,
                        const CopyFolder& destinationFolder, const std::string& name, CopyParams& p, bool apart) {
  DepthStep depth(p);
  const std::string sourcePath = childPath(sourceFolder.path, sourceName);
  if (p.at.folderDepth > p.options.maxFolderDepth)
    return CopyStatus::failed(kFolderTooDeepErr).naming(sourcePath);  // the first folder too deep
  VLFileManager& src = sourceOf(p);
  VLFileManager& dst = destinationOf(p);
  const std::string destinationPath = childPath(destinationFolder.path, name);

  // Steps 2 and 3: made busy (unless in a drop box) and never locked while it fills. The
  // folder is held as it is made, and written only through that descriptor.
  const FSCatalogInfo original = catalogOf(info);
  FSCatalogInfo marked = original;
  if (!p.options.destinationIsDropBox) marked.createDate = busyCreationDate();
  marked.nodeFlags &= ~ops::kNodeLocked;
  auto made = dst.store().makeHeldFolder(*destinationFolder.held, name, kNewFolderPermissions, apart);
  if (!made) return CopyStatus::onDestination(ops::carbonCode(made.error())).naming(destinationPath);
  const CopyFolder destination{destinationPath, std::move(made.value())};
  // Written at the held folder's own path: a reference would be turned back into a path
  // that walks the whole tree again.
  if (const int16_t set =
          ops::setCatalogOfPath(dst, dst.store(), marked, kNewFolderFields, destination.self().at).value;
      set != 0)
    return CopyStatus::onDestination(set).naming(destinationPath);

  // Step 4, in the source folder held without following a link.
  auto opened = src.store().holdCopiedFolderEntry(*sourceFolder.held, sourceName, apart);
  if (!opened) {
    logError("Error on folder collection.");
    return CopyStatus::onSource(ops::carbonCode(opened.error())).naming(sourcePath);
  }
  const CopyFolder source{sourcePath, std::move(opened.value())};
  const auto referenceFolder = referenceFolderOf(dst, p);
  const uint32_t word = VLCalcAuxDataFromParams(p);
  Listing listing = folderListing(src, source.self().at, word);
  if (!listing.entries && listing.code != 0) {
    logError("Error on folder collection.");
    return CopyStatus::onSource(listing.code).naming(sourcePath);
  }
  if (!listing.entries) logError("Error on folder collection.");

  // Steps 5 and 6: files first, folders set aside.
  if (listing.entries && listing.entries->isArray()) {
    std::vector<ops::CollectedItem> folders;
    // Each entry read as a record, straight from the rows the listing holds.
    const Value& entries = *listing.entries;
    // The files' temporary copies share one note, written once a file and removed (its
    // descriptor closed) before the sub-folders are copied.
    std::optional<ops::CopyNoteBatch> notes(std::in_place);
    NoteBatchStep noting(p, *notes);
    // The folder was just made: a default ACL it holds came from its parent, once for all its files.
    const auto acls = dst.store().posixAcls(destination.self().at, true);
    DefaultAclStep defaultAcl(p, acls && acls->defaults.empty());
    std::vector<ListedFile> files;
    const size_t count = ops::listedCount(entries);
    for (size_t i = 0; i < count; ++i) {
      std::optional<ops::CollectedItem> entry = ops::listedItem(entries, i);
      if (!entry) continue;
      if (catalogOf(*entry).nodeFlags & ops::kNodeIsDirectory)
        folders.push_back(std::move(*entry));
      else
        files.push_back({i, std::move(*entry)});
    }
    sortByInode(files);
    for (const auto& [i, entry] : files) {
      if (CopyStatus stopped = stopOf(p); !stopped.ok()) return stopped;
      const std::string itemName = nameOf(entry);
      ReferenceStep reference(p, referenceFolder, itemName);
      CopyOutcome<ops::CollectedItem> own;
      if (listing.oneByOne)
        if (own = collectOnItsOwn(src, source.entry(itemName), word); !own.status.ok()) return std::move(own.status);
      const ops::CollectedItem& fileInfo = listing.oneByOne ? own.value : entry;
      // What the listing saw of the file's attributes spares reading its ACL again.
      const auto aclAttributes = listing.oneByOne ? std::nullopt : ops::listedAclAttributes(entries, i);
      if (CopyStatus r = VLCopyFile(source, itemName, fileInfo, destination, itemName, p, aclAttributes); !r.ok())
        return r;
    }
    noting.end();
    defaultAcl.end();
    notes.reset();
    auto copySubFolder = [&](const ops::CollectedItem& entry, CopyParams& record, bool onPool) -> CopyStatus {
      const std::string itemName = nameOf(entry);
      ReferenceStep reference(record, referenceFolder, itemName);
      if (!listing.oneByOne) return VLCopyFolder(source, itemName, entry, destination, itemName, record, onPool);
      CopyOutcome<ops::CollectedItem> own = collectOnItsOwn(src, source.entry(itemName), word);
      if (!own.status.ok()) return std::move(own.status);
      return VLCopyFolder(source, itemName, own.value, destination, itemName, record, onPool);
    };
    if (p.folderTasks && folders.size() >= 2) {
      // The sub-folders side by side; this folder's information waits for all of them.
      auto added = copyFoldersOnPool(
          folders.size(), p, [&](size_t i, CopyParams& child) { return copySubFolder(folders[i], child, true); });
      p.figures.add(added.value);
      if (!added.status.ok()) return std::move(added.status);
    } else {
      for (const ops::CollectedItem& entry : folders) {
        if (CopyStatus stopped = stopOf(p); !stopped.ok()) return stopped;
        if (CopyStatus r = copySubFolder(entry, p, false); !r.ok()) return r;
      }
    }
  }

  // Step 7: the folder's own information, after its contents, through its descriptor.
  const CopyItem self = destination.self();
  ItemInformation item = itemInformation(self.at, info, p);
  if (p.at.folderDepth == 1 && p.options.preserveComments) {
    item.info.comment = info.comment();
    item.flags |= ops::kApplyComment;
  }
  item.info.catalog = original;
  std::memset(item.info.catalog.finderInfo, 0, 8);  // the Finder window's bounds
  const size_t failuresBefore = metadataFailureCount(p);
  CopyStatus applied = applyItemInformation(item, p, source.self().at, self.at);
  nameFailuresByPath(p, failuresBefore, self.at, self.path);
  if (!applied.ok()) return std::move(applied).naming(destinationPath);
  trackCopiedItem(p, self.at, original.contentModDate, false);
  ++p.figures.itemsCopied;
  return {};
}

}  // namespace ha::copy
