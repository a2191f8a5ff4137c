#include "filemanager/ops/removal.h"

#include "filemanager/core/audit_scope.h"
#include "filemanager/macfs/path_parts.h"
#include "base/errors.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_lock.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

constexpr uint32_t kOwnerRead = 0400, kOwnerWrite = 0200, kOwnerExecute = 0100, kOwnerAll = 0700;
constexpr uint32_t kOwnerSettableFlags = 0xFFFF;

bool isFolder(macfs::Store& store, const std::string& path) {
  auto s = store.itemStatus(path);
  return s && s->kind == macfs::ItemKind::Directory;
}

bool isReadable(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  return isReadableFileAtPath(fm, store, path).value;
}

// A removal attempt: its result and its code as the client's signed 16-bit value.
struct Attempt {
  bool ok;
  int32_t code;
};
Attempt attemptRemoval(macfs::Store& store, const std::string& path) {
  auto removed = store.removeItem(path);
  return {removed.ok(), int16_t(removed.error())};
}

// Opens what stands in the way of removing one item; true when a folder was made readable
// that was not, so that its contents must be listed again.
bool repairItem(VLFileManager& fm, macfs::Store& store, const std::string& item) {
  auto status = store.itemStatus(item);
  if (!status) return false;
  bool modeDue = false, relist = false;
  if (status->kind == macfs::ItemKind::Directory) {
    if (!(status->mode & kOwnerRead)) {
      modeDue = relist = true;
    } else {
      modeDue = (status->mode & (kOwnerWrite | kOwnerExecute)) != (kOwnerWrite | kOwnerExecute);
      relist = !isReadable(fm, store, item);
    }
  }
  // Each repair is best effort: the removal attempted after it gives the answer.
  const Item it = Item::atPath(item);
  if (auto flags = store.flags(it, LinkMode::Link)) {
    if (store.runsAsRoot()) {
      if (*flags) (void)store.setFlags(it, 0, LinkMode::Link);
    } else if (*flags & kOwnerSettableFlags) {
      (void)store.setFlags(it, *flags & ~kOwnerSettableFlags, LinkMode::Link);
    }
  }
  // Set-ID and sticky bits of a repaired folder go.
  if (modeDue) (void)store.changeMode(item, (status->mode | kOwnerAll) & 0777);
  (void)setACLFromString(fm, store, std::nullopt, item);
  return relist && isReadable(fm, store, item);
}

// Repairs the entry `name` of `folder` and, when it is a folder, everything beneath it, each
// folder before its contents; false when it stopped at a folder it made readable. Every item
// is reached through the folder that holds it, never through a link and never on another
// mount, so no repair lands outside the tree, whatever is renamed meanwhile.
bool repairBeneath(VLFileManager& fm, macfs::Store& store, const macfs::HeldFolder& folder, const std::string& name) {
  if (store.isMountPointEntry(folder, name)) return true;
  if (repairItem(fm, store, folder.entryPath(name))) return false;
  // A folder that cannot be read is not entered: the next pass will read it.
  auto held = store.holdFolderEntryToRemove(folder, name);
  auto names = held ? store.heldFolderNames(**held) : macfs::Failure{held.error()};
  if (!names) return true;
  for (const auto& inner : *names)
    if (!repairBeneath(fm, store, **held, inner)) return false;
  return true;
}

}  // namespace

Outcome<bool> removeFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& given) {
  if (given.empty()) return {false, LastError::code(kDarwinENOENT)};
  // A final "/" never leads the removal, or a repair, through a link to what it points to.
  const macfs::PathParts parts = macfs::splitPath(macfs::withoutTrailingSlashes(given));
  // The root, "x/." and "x/.." name no entry of a folder: nothing is done to what they lead to.
  if (parts.leaf.empty() || parts.leaf == "." || parts.leaf == "..") return {false, LastError::code(kDarwinEINVAL)};
  // The folder holding the item is looked up once. Every attempt and every repair works on
  // the entry of that very folder, so that a folder of the path swapped for a link meanwhile
  // cannot lead a later step to another tree.
  auto held = store.holdFolder(parts.parent.empty() ? "." : parts.parent);
  if (!held) return {false, LastError::code(held.error())};
  const macfs::HeldFolder& folder = **held;
  // A volume mounted on the path is no item to remove: it is left as it is, unrepaired.
  if (store.isMountPointEntry(folder, parts.leaf)) return {false, LastError::code(kDarwinEBUSY)};
  const std::string item = folder.entryPath(parts.leaf);
  Attempt last = attemptRemoval(store, item);
  if (!last.ok) {
    // Best effort: the next attempt's answer is the one to give.
    (void)unlockFileAtPath(fm, store, item);
    (void)setACLFromString(fm, store, std::nullopt, item);
    last = attemptRemoval(store, item);
  }
  // A file or link that resisted is left as it is: only a folder's tree is repaired.
  if (isFolder(store, item)) {
    for (int pass = 0; pass < kMaxRepairPasses; ++pass)
      if (repairBeneath(fm, store, folder, parts.leaf)) break;
    last = attemptRemoval(store, item);
  }
  if (!last.ok) return {false, LastError::code(last.code)};
  fm.pinnedFiles().unpin(given);
  return {true, LastError::code(0)};
}

CommandID asyncRemoveFileAtPath(VLFileManager& fm, const std::optional<std::string>& path) {
  AuditScope audit(fm, "asyncRemoveFileAtPath:handler:", {AuditArg::text(path.value_or("(null)"))});
  // No path names no item: the removal of "" fails as a missing item does.
  auto body = [target = path.value_or(std::string())](VLFileManager& m, CommandID) {
    const auto removed = perform(m, "removeFileAtPath:handler:", {AuditArg::text(target), AuditArg::plain("(null)")},
                                 removeFileAtPath, target);
    return ThreadedCommands::Outcome{removed.leaves.value(), {}};
  };
  const CommandID id = fm.threadedCommands().run("removeFileAtPathThreadedCommand:", std::move(body),
                                                 fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return id;
}

Outcome<int16_t> deleteObject(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref) {
  if (ref.isNull()) return {kParamErr, LastError::code(kParamErr)};
  auto path = store.pathForReference(ref);
  if (!path) return {int16_t(path.error()), LastError::code(path.error())};
  auto removed = removeFileAtPath(fm, store, *path);
  const int16_t code = removed.value ? 0 : classicCode(removed.leaves.value());
  return {code, LastError::code(code)};
}

Outcome<CommandID> asyncDeleteObject(VLFileManager& fm, const macfs::ItemRef& ref) {
  AuditScope audit(fm, "asyncDeleteObject:", {});
  if (ref.isNull()) {
    audit.setCode(kParamErr);
    audit.setResult(AuditArg::plain("(null)"));
    return {0, LastError::code(kParamErr)};
  }
  auto body = [ref](VLFileManager& m, CommandID) {
    const int16_t code = perform(m, "deleteObject:", {}, deleteObject, ref).value;
    return ThreadedCommands::Outcome{code, {}};
  };
  const CommandID id = fm.threadedCommands().run("deleteObjectThreadedCommand:", std::move(body),
                                                 fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return {id, LastError::code(0)};
}

}  // namespace ha::ops
