#include "filemanager/ops/path_moves.h"

#include <memory>

#include "base/errors.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/copy_then_remove.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_lock.h"
#include "filemanager/ops/item_protection_lifts.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/move_rename_by_reference.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/sync_preparation.h"

namespace ha::ops {
namespace {

using macfs::splitPath;

// The code an outcome leaves; a failure that left none still counts as one.
int32_t moveFailureCode(const LastError& leaves) {
  const int32_t code = leaves.value();
  return code ? code : kIOErr;
}

std::optional<std::string> finderCommentIfWanted(VLFileManager& fm, macfs::Store& store, const std::string& path, bool wanted) {
  if (!wanted) return std::nullopt;
  return getFinderCommentFromFile(fm, store, path).value;
}

void setFinderCommentIfAny(VLFileManager& fm, macfs::Store& store, const std::string& path,
                const std::optional<std::string>& comment) {
  // The comment travels in its attribute with the item: the call writes nothing.
  if (comment && !comment->empty()) (void)setFinderCommentInFile(fm, store, path, *comment);
}

// The item `path` names, reached through the folder that holds it, held once: the steps
// after the copy or move (its lock, its comment, the folder's protections) then reach the
// item and folder the operation worked on, even where a folder of the path is swapped for a
// link meanwhile. Where the folder cannot be held, the path as given (the operation's own
// look-up then answers).
struct HeldEntry {
  std::unique_ptr<macfs::HeldFolder> folder;
  std::string path;        // the item: an entry of the held folder
  std::string folderPath;  // the held folder itself
};

HeldEntry holdEntryOf(macfs::Store& store, const std::string& path) {
  const auto parts = splitPath(macfs::itemPath(path));
  if (macfs::isSingleName(parts.leaf)) {
    if (auto held = store.holdFolder(parts.parent.empty() ? "." : parts.parent)) {
      std::string at = (*held)->entryPath(parts.leaf), folder = (*held)->ownPath();
      return {std::move(held.value()), std::move(at), std::move(folder)};
    }
  }
  return {nullptr, path, splitPath(path).parent};
}

// The plain rename, else a copy and removal: the last fallback of a move.
int32_t moveByRenameOrCopy(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  if (store.renameItem(from, to)) return 0;
  auto moved = copyThenRemove(fm, store, from, to);
  return moved.value ? 0 : moveFailureCode(moved.leaves);
}

// A symbolic link made again at the destination with the same text, the original removed.
bool remakeLinkAtDestination(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  auto text = store.linkDestination(from);
  if (!text || !store.createSymbolicLink(to, *text)) return false;
  if (removeFileAtPath(fm, store, from).value) return true;
  (void)store.removeItem(to);  // best effort: the failed removal is the answer
  return false;
}

// The move through references into the destination's folder, under the destination's
// catalog name unless it is the item's own name.
int32_t moveIntoFolderByReference(macfs::Store& store, const macfs::ItemRef& item, const macfs::ItemRef& folder,
                        const std::string& from, const std::string& to) {
  const std::string component = splitPath(to).leaf;
  const std::string name = catalogNameOfPosixName(component);
  if (name == catalogNameOfPosixName(splitPath(from).leaf) && name == component) {
    macfs::ItemRef moved;
    return FSMoveRenameObjectUnicode(store, item, folder, std::nullopt, &moved);
  }
  if (name.empty()) return kEmptyNameErr;
  macfs::ItemRef moved;
  return FSMoveRenameObjectUnicode(store, item, folder, name, &moved);
}

// Steps after the plain move failed; 0 when the item reached `to`.
// `toFolder` names the folder of `to`.
int32_t moveAfterPlainMove(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                           const std::string& toFolder) {
  auto folder = store.referenceForPath(toFolder);
  if (!folder) return folder.error();
  auto item = store.referenceForPath(from);
  if (!item) return item.error();

  int32_t code = moveIntoFolderByReference(store, *item, *folder, from, to);
  if (code == 0) return 0;
  if (code == kFileLockedErr || code == kAccessDeniedErr) {
    auto lift = liftItemProtections(fm, store, from, ItemLiftRule::Move);
    if (!lift.changed) return moveByRenameOrCopy(fm, store, from, to);
    // The protections go back on best effort: the move's own answer is the one to give.
    if (moveIntoFolderByReference(store, *item, *folder, from, to) == 0) {
      (void)restoreSyncPreparation(fm, store, to, lift.restore);
      return 0;
    }
    (void)restoreSyncPreparation(fm, store, from, lift.restore);
    return moveByRenameOrCopy(fm, store, from, to);
  }
  if (code == kDifferentVolumeErr) {
    // A failed copy and removal ends the move: the last fallback would only repeat it.
    auto moved = copyThenRemove(fm, store, from, to);
    return moved.value ? 0 : moveFailureCode(moved.leaves);
  }
  auto status = store.itemStatus(from);
  if (status && status->kind == macfs::ItemKind::SymbolicLink && remakeLinkAtDestination(fm, store, from, to)) return 0;
  return moveByRenameOrCopy(fm, store, from, to);
}

bool liesOnAnotherVolume(macfs::Store& store, const std::string& item, const std::string& folder) {
  auto a = store.itemStatus(item), b = store.itemStatus(folder);
  return a && b && a->device != b->device;
}

// Runs a two-path operation as a threaded command of the manager.
using CopyOrMoveOperation = Outcome<int32_t> (*)(VLFileManager&, macfs::Store&, const std::string&, const std::string&, bool);
CommandID runCopyOrMoveCommand(VLFileManager& fm, std::string_view asyncName, std::string_view name,
                         std::string_view commandName, CopyOrMoveOperation op, const std::optional<std::string>& from,
                         const std::optional<std::string>& to, bool comments) {
  AuditScope audit(fm, asyncName,
                   {AuditArg::text(from.value_or("(null)")), AuditArg::text(to.value_or("(null)")),
                    AuditArg::plain(comments ? "YES" : "NO")});
  auto body = [name = std::string(name), op, from, to, comments](VLFileManager& m, CommandID) {
    if (!from || !to) return ThreadedCommands::Outcome{kParamErr, {}};
    const auto moved =
        perform(m, name, {AuditArg::text(*from), AuditArg::text(*to), AuditArg::plain(comments ? "YES" : "NO")}, op,
                *from, *to, comments);
    return ThreadedCommands::Outcome{moved.leaves.value(), {}};
  };
  const CommandID id = fm.threadedCommands().run(commandName, std::move(body), fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return id;
}

}  // namespace

Outcome<int32_t> copyPathToPathPreserveComments(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                                const std::string& to, bool comments) {
  const HeldEntry source = holdEntryOf(store, from), destination = holdEntryOf(store, to);
  const auto comment = finderCommentIfWanted(fm, store, source.path, comments);
  const std::string& folder = destination.folderPath;
  const SyncRestore prepared = prepareToSyncToNSPath(fm, store, folder, SyncLifts{}, false).value.restore;
  const bool wasLocked = unlockFileAtPath(fm, store, source.path).value;

  auto copied = copyPathToPath(fm, store, source.path, destination.path);
  const int32_t code = copied.value ? 0 : moveFailureCode(copied.leaves);
  if (code == 0) {
    setFinderCommentIfAny(fm, store, destination.path, comment);
    if (wasLocked) (void)lockFileAtPath(fm, store, destination.path);
  }
  // The lock and the folder's protections go back on best effort: the copy's answer stands.
  if (wasLocked) (void)lockFileAtPath(fm, store, source.path);
  (void)restoreSyncPreparation(fm, store, folder, prepared);
  return {code, LastError::code(code)};
}

Outcome<int32_t> movePathToPathPreserveComments(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                                const std::string& to, bool comments) {
  const HeldEntry source = holdEntryOf(store, from), destination = holdEntryOf(store, to);
  const auto comment = finderCommentIfWanted(fm, store, source.path, comments);
  const std::string sourceFolder = splitPath(from).parent;
  const std::string& folder = destination.folderPath;
  const SyncRestore prepared = prepareToSyncToNSPath(fm, store, folder, SyncLifts{}, false).value.restore;
  std::optional<SyncRestore> sourcePrepared;
  if (sourceFolder != splitPath(to).parent)
    sourcePrepared = elevateParentPermsToWritableAtNSPath(fm, store, from, true).value.restore;
  const bool wasLocked = unlockFileAtPath(fm, store, source.path).value;

  int32_t code = 0;
  if (auto plain = movePathToPath(fm, store, source.path, destination.path); !plain.value) {
    // Across volumes the plain move already copied and removed; every later step would only
    // do the same again (and find its own copy in the way).
    code = liesOnAnotherVolume(store, source.path, folder) ? moveFailureCode(plain.leaves)
                                                           : moveAfterPlainMove(fm, store, source.path, destination.path, folder);
  }
  if (code == 0) setFinderCommentIfAny(fm, store, destination.path, comment);
  if (wasLocked) {
    const bool stayed = code != 0 && store.itemStatus(source.path).ok();
    (void)lockFileAtPath(fm, store, stayed ? source.path : destination.path);
  }
  // The lock and the folders' protections go back on best effort: the move's answer stands.
  (void)restoreSyncPreparation(fm, store, folder, prepared);
  if (sourcePrepared) (void)restoreSyncPreparation(fm, store, sourceFolder, *sourcePrepared);
  return {code, LastError::code(code)};
}

CommandID asyncCopyPath(VLFileManager& fm, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        bool comments) {
  return runCopyOrMoveCommand(fm, "asyncCopyPath:toPath:preserveComments:", "copyPath:toPath:preserveComments:",
                        "copyPathThreadedCommand:", copyPathToPathPreserveComments, from, to, comments);
}

CommandID asyncMovePath(VLFileManager& fm, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        bool comments) {
  return runCopyOrMoveCommand(fm, "asyncMovePath:toPath:preserveComments:", "movePath:toPath:preserveComments:",
                        "movePathThreadedCommand:", movePathToPathPreserveComments, from, to, comments);
}

}  // namespace ha::ops
