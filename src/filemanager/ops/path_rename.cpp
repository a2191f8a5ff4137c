#include "filemanager/ops/path_rename.h"

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/item_protection_lifts.h"
#include "filemanager/ops/move_rename_by_reference.h"
#include "filemanager/ops/sync_preparation.h"

namespace ha::ops {
namespace {

// The paths the rename works on: the item's, the new name's, the folder held for it (whose
// protections are lifted) and the folder as the client's path names it (which must be there).
struct RenamePaths {
  const std::string& from;
  const std::string& to;
  const std::string& folder;
  const std::string& folderNamed;
};

// The rename in place through references; a classic code.
int32_t renameInPlaceByReference(macfs::Store& store, const RenamePaths& paths) {
  const std::string &from = paths.from, &to = paths.to;
  auto folder = store.referenceForPath(paths.folderNamed);
  if (!folder) return folder.error();
  auto item = store.referenceForPath(from);
  if (!item) return item.error();
  const std::string name = catalogNameOfPosixName(macfs::splitPath(to).leaf);
  if (name.empty()) return kEmptyNameErr;
  macfs::ItemRef renamed;
  return FSRenameUnicode(store, *item, name, &renamed);
}

// The last attempt, after the rename in place failed with `code`.
int32_t renameLiftingItemProtections(VLFileManager& fm, macfs::Store& store, const RenamePaths& paths,
                                     int32_t code) {
  const std::string &from = paths.from, &to = paths.to;
  auto status = store.itemStatus(from);
  if (!status) return code;
  if (status->kind == macfs::ItemKind::SymbolicLink) {
    auto text = store.linkDestination(from);
    if (!text || !store.createSymbolicLink(to, *text)) return code;
    if (auto removed = store.removeItem(from); !removed) {
      // Both names would stay: the new one goes again (best effort) and the rename fails.
      (void)store.removeItem(to);
      return removed.error();
    }
    return 0;
  }
  auto lift = liftItemProtections(fm, store, from, ItemLiftRule::Rename);
  if (!lift.changed) return code;
  // The protections go back on best effort: the rename's own answer is the one to give.
  if (store.renameItem(from, to) || (code = renameInPlaceByReference(store, paths)) == 0) {
    (void)restoreSyncPreparation(fm, store, to, lift.restore);
    return 0;
  }
  (void)restoreSyncPreparation(fm, store, from, lift.restore);
  return code;
}

// The classic code the look-up by reference answers where a folder of the rename could not
// be held, as referenceForPath answers a path it cannot reach.
int32_t unheldRenameCode(int32_t error) {
  switch (error) {
    case kDarwinENOENT:
    case kDarwinENOTDIR:
    case kDarwinENAMETOOLONG:
    case kDarwinELOOP:
    case kDarwinESTALE:
      return kFileNotFoundErr;
    default:
      return kIOErr;
  }
}

}  // namespace

Outcome<int32_t> renamePath(VLFileManager& fm, macfs::Store& store, const std::string& clientFrom,
                            const std::string& clientTo, bool comments, const std::shared_ptr<ClientPathFolders>& held) {
  if (!held) return {kParamErr, LastError::code(kParamErr)};
  const auto heldFrom = heldItemPath(held->from, clientFrom), heldTo = heldItemPath(held->to, clientTo);
  if (const int32_t error = heldFrom ? heldTo.error() : heldFrom.error()) {
    const int32_t code = unheldRenameCode(error);
    return {code, LastError::code(code)};
  }
  const std::string &from = *heldFrom, &to = *heldTo;
  // The new name's folder is the one held for it, never reached through the path again. A
  // path that goes on past its item ("X/.") names X as that folder: X itself, in the held one.
  const std::string folder = held->to.value() ? held->to.value()->ownPath() : macfs::splitPath(to).parent;
  const bool goesOn = macfs::goesOnPastItem(clientTo);
  const std::string folderNamed = goesOn ? macfs::splitPath(to).parent : folder;
  const RenamePaths paths{from, to, folder, folderNamed};
  std::optional<std::string> comment;
  if (comments) comment = getFinderCommentFromFile(fm, store, from).value;

  int32_t code = 0;
  std::optional<SyncRestore> prepared;
  if (!store.renameItem(from, to)) {
    // A preparation forgets the pinned files; this one must not.
    const auto pinned = fm.pinnedFiles().snapshot();
    auto preparation = prepareToSyncToNSPath(fm, store, folder, SyncLifts{}, false);
    for (const auto& path : pinned) fm.pinnedFiles().pin(path);
    prepared = preparation.value.restore;
    if (!preparation.value.ok) {
      code = preparation.leaves.value();
      if (!code) code = kIOErr;
    } else if (!store.renameItem(from, to)) {
      code = renameInPlaceByReference(store, paths);
      if (code) code = renameLiftingItemProtections(fm, store, paths, code);
    }
  }
  // The comment stays in its attribute, which the rename keeps: the call writes nothing.
  if (code == 0 && comment && !comment->empty()) (void)setFinderCommentInFile(fm, store, to, *comment);
  // The folder's protections go back on best effort: the rename's answer is the one to give.
  if (prepared) (void)restoreSyncPreparation(fm, store, folder, *prepared);
  if (code == 0) fm.pinnedFiles().unpin(clientFrom);
  return {code, LastError::code(code)};
}

}  // namespace ha::ops
