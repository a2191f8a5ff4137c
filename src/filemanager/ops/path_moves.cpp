#include "filemanager/ops/path_moves.h"

#include <memory>
#include <utility>

#include "base/errors.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/threaded_commands.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/own_process_paths.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/coded_outcome.h"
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

// The item `path` names, reached through the folder that holds it, held once as the path was
// checked (holdClientPathFolders): the operation and the steps after it (its lock, its
// comment, the folder's protections) then reach the item and folder that were checked, even
// where a folder of the path is swapped for a link meanwhile. Where the folder could not be
// held, `error` is why, and the operation answers it: the path is never looked up again.
struct HeldEntry {
  std::unique_ptr<macfs::HeldFolder> folder;
  std::string path;        // the item: an entry of the held folder
  std::string folderPath;  // the held folder itself
  int32_t error = 0;
};

HeldEntry takeEntryOf(macfs::Result<std::unique_ptr<macfs::HeldFolder>>& held, const std::string& path) {
  if (!held || !held.value()) return {nullptr, {}, {}, held ? kParamErr : held.error()};
  std::unique_ptr<macfs::HeldFolder> folder = std::move(held.value());
  std::string at = folder->entryPath(splitPath(macfs::itemPath(path)).leaf), own = folder->ownPath();
  return {std::move(folder), std::move(at), std::move(own), 0};
}

// The folder holding the item `path` names, as a client's folder is held (ItemNamed tells
// what a path that names no item in a folder holds).
macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolderOfItem(macfs::Store& store, const std::string& path,
                                                                   ItemNamed named, bool& reaches) {
  const std::string item = macfs::itemPath(path);
  const std::string_view leaf = macfs::splitPathViews(item).leaf;
  if (named == ItemNamed::Itself && !leaf.empty() && !macfs::isSingleName(leaf)) {
    reaches = macfs::reachesOwnProcessEntry(path);
    return macfs::Failure{kDarwinEINVAL};
  }
  auto held = store.holdClientFolder(item, macfs::ClientFolderOf::ItsItem);
  reaches = held.error() == kParamErr;
  // A path that goes on past its item's name ("X/.") leads through X, a link included, as the
  // dispatcher's check went: the operation never goes that way (it works on the item, or asks
  // the kernel for "." in it, which names nothing new), but such a path is refused as before.
  if (!reaches && macfs::goesOnPastItem(path)) reaches = macfs::reachesOwnProcessEntry(path);
  if (named == ItemNamed::Itself && held && !held.value()) return macfs::Failure{kDarwinEINVAL};
  return held;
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

// Runs a two-path operation as a threaded command of the manager, in the folders `held`.
using CopyOrMoveOperation = Outcome<int32_t> (*)(VLFileManager&, macfs::Store&, const std::string&, const std::string&,
                                                 bool, const std::shared_ptr<ClientPathFolders>&);
CommandID runCopyOrMoveCommand(VLFileManager& fm, std::string_view asyncName, std::string_view name,
                               std::string_view commandName, CopyOrMoveOperation op,
                               const std::optional<std::string>& from, const std::optional<std::string>& to,
                               bool comments, std::shared_ptr<ClientPathFolders> held) {
  AuditScope audit(fm, asyncName,
                   {AuditArg::text(from.value_or("(null)")), AuditArg::text(to.value_or("(null)")),
                    AuditArg::plain(comments ? "YES" : "NO")});
  const HandedOnce folders(std::move(held));
  auto body = [name = std::string(name), op, from, to, comments, folders](VLFileManager& m, CommandID) {
    const std::shared_ptr<ClientPathFolders> given = folders.take();
    if (!from || !to) return ThreadedCommands::Outcome{kParamErr, {}};
    const auto moved =
        perform(m, name, {AuditArg::text(*from), AuditArg::text(*to), AuditArg::plain(comments ? "YES" : "NO")}, op,
                *from, *to, comments, given);
    return ThreadedCommands::Outcome{moved.leaves.value(), {}};
  };
  const CommandID id = fm.threadedCommands().run(commandName, std::move(body), fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return id;
}

}  // namespace

std::shared_ptr<ClientPathFolders> holdClientPathFolders(macfs::Store& store, const std::string& from,
                                                         const std::string& to, ItemNamed named) {
  bool reaches = false;
  auto fromFolder = holdFolderOfItem(store, from, named, reaches);
  if (reaches) return nullptr;
  auto toFolder = holdFolderOfItem(store, to, named, reaches);
  if (reaches) return nullptr;
  return std::make_shared<ClientPathFolders>(ClientPathFolders{std::move(fromFolder), std::move(toFolder)});
}

macfs::Result<std::string> heldItemPath(const macfs::Result<std::unique_ptr<macfs::HeldFolder>>& folder,
                                        const std::string& path) {
  if (!folder) return macfs::Failure{folder.error()};
  if (!folder.value()) return path;
  // itemPath only drops a final "/" and "/." from the path: what it drops follows the name.
  const std::string item = macfs::itemPath(path);
  return folder.value()->entryPath(splitPath(item).leaf + path.substr(item.size()));
}

Outcome<int32_t> copyPathToPathPreserveComments(VLFileManager& fm, macfs::Store& store, const std::string& from,
                                                const std::string& to, bool comments,
                                                const std::shared_ptr<ClientPathFolders>& held) {
  if (!held) return {kParamErr, LastError::code(kParamErr)};
  const HeldEntry source = takeEntryOf(held->from, from), destination = takeEntryOf(held->to, to);
  if (const int32_t code = source.error ? source.error : destination.error) return {code, LastError::code(code)};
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
                                                const std::string& to, bool comments,
                                                const std::shared_ptr<ClientPathFolders>& held) {
  if (!held) return {kParamErr, LastError::code(kParamErr)};
  const HeldEntry source = takeEntryOf(held->from, from), destination = takeEntryOf(held->to, to);
  if (const int32_t error = source.error ? source.error : destination.error) {
    const int32_t code = carbonCode(error);
    return {code, LastError::code(code)};
  }
  const auto comment = finderCommentIfWanted(fm, store, source.path, comments);
  const std::string& sourceFolder = source.folderPath;
  const std::string& folder = destination.folderPath;
  const SyncRestore prepared = prepareToSyncToNSPath(fm, store, folder, SyncLifts{}, false).value.restore;
  std::optional<SyncRestore> sourcePrepared;
  // The source's folder is lifted through the held folder's own path: an item of it.
  if (splitPath(from).parent != splitPath(to).parent)
    sourcePrepared = elevateParentPermsToWritableAtNSPath(
                         fm, store, sourceFolder + "/" + splitPath(macfs::itemPath(from)).leaf, true)
                         .value.restore;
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
                        bool comments, std::shared_ptr<ClientPathFolders> held) {
  return runCopyOrMoveCommand(fm, "asyncCopyPath:toPath:preserveComments:", "copyPath:toPath:preserveComments:",
                              "copyPathThreadedCommand:", copyPathToPathPreserveComments, from, to, comments,
                              std::move(held));
}

CommandID asyncMovePath(VLFileManager& fm, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        bool comments, std::shared_ptr<ClientPathFolders> held) {
  return runCopyOrMoveCommand(fm, "asyncMovePath:toPath:preserveComments:", "movePath:toPath:preserveComments:",
                              "movePathThreadedCommand:", movePathToPathPreserveComments, from, to, comments,
                              std::move(held));
}

}  // namespace ha::ops
