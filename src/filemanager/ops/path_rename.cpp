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

// The rename in place through references; a classic code.
int32_t renameInPlaceByReference(macfs::Store& store, const std::string& from, const std::string& to) {
  auto folder = store.referenceForPath(macfs::splitPath(to).parent);
  if (!folder) return folder.error();
  auto item = store.referenceForPath(from);
  if (!item) return item.error();
  const std::string name = catalogNameOfPosixName(macfs::splitPath(to).leaf);
  if (name.empty()) return kEmptyNameErr;
  macfs::ItemRef renamed;
  return FSRenameUnicode(store, *item, name, &renamed);
}

// The last attempt, after the rename in place failed with `code`.
int32_t renameLiftingItemProtections(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                 const std::string& to, int32_t code) {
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
  if (store.renameItem(from, to) || (code = renameInPlaceByReference(store, from, to)) == 0) {
    (void)restoreSyncPreparation(fm, store, to, lift.restore);
    return 0;
  }
  (void)restoreSyncPreparation(fm, store, from, lift.restore);
  return code;
}

}  // namespace

Outcome<int32_t> renamePath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                            bool comments) {
  std::optional<std::string> comment;
  if (comments) comment = getFinderCommentFromFile(fm, store, from).value;
  const std::string folder = macfs::splitPath(to).parent;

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
      code = renameInPlaceByReference(store, from, to);
      if (code) code = renameLiftingItemProtections(fm, store, from, to, code);
    }
  }
  // The comment stays in its attribute, which the rename keeps: the call writes nothing.
  if (code == 0 && comment && !comment->empty()) (void)setFinderCommentInFile(fm, store, to, *comment);
  // The folder's protections go back on best effort: the rename's answer is the one to give.
  if (prepared) (void)restoreSyncPreparation(fm, store, folder, *prepared);
  if (code == 0) fm.pinnedFiles().unpin(from);
  return {code, LastError::code(code)};
}

}  // namespace ha::ops
