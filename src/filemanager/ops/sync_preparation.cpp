/*
 * Opens a folder for writing by clearing flags, raising the mode and dropping the ACL text, and
 * notes each former value in a SyncRestore that restoreSyncPreparation later replays. Both
 * preparing functions share liftWriteProtection for mode and ACL; only prepareToSyncToNSPath
 * touches flags. constructPath records nothing, so folders it makes outlive a restore.
 */
#include "filemanager/ops/sync_preparation.h"

#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/pinned_files.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

constexpr uint32_t kSyncUserFlags = 0xFFFF;
// Takes in setuid, setgid and sticky besides the rwx bits, so raising the mode keeps them: 01750
// with 0222 becomes 01772.
constexpr uint32_t kSyncPermissionBits = 07777;
// Write permission for everyone, else for group and others, else for others alone.
constexpr uint32_t kSyncWriteGrants[] = {0222, 022, 02};

// Lifts the permission bits and the ACL text of a folder the process may not write, noting
// what they were. The code of the last change that failed, or 0.
int32_t liftWriteProtection(macfs::Store& store, const std::string& folder, bool permissions, bool acl,
                            SyncRestore& restore) {
  int32_t failed = 0;
  if (permissions) {
    if (auto status = store.itemStatus(folder)) {
      const uint32_t former = status->mode & kSyncPermissionBits;
      // Noted before the change and kept even when every grant is refused; restoring then sets the
      // bits the folder already had.
      restore.permissions = int32_t(former);
      // The first grant accepted ends the loop and resets the code to 0. For 0555 the modes tried
      // are 0777, 0577 and 0557.
      for (uint32_t grant : kSyncWriteGrants)
        if ((failed = store.changeMode(folder, former | grant).error()) == 0) break;
    } else {
      failed = status.error();
    }
  }
  if (acl) {
    const Item item = Item::atPath(folder);
    if (auto held = store.acl(item, LinkMode::Link); held && held->text) {
      restore.aclText = held->text;
      // A refusal here replaces the code of a failed mode change; a success leaves that code
      // standing.
      if (int32_t code = store.removeAclText(item, LinkMode::Link).error()) failed = code;
    }
  }
  return failed;
}

}  // namespace

// Permissions are printed in decimal: a former 0755 reads perms:493, an unchanged one perms:-1.
AuditArg auditResult(const SyncPreparation& p) {
  return AuditArg::plain(std::string(p.ok ? "YES" : "NO") + " flags:" + std::to_string(p.restore.flags) + " perms:" +
                         std::to_string(p.restore.permissions) + " acl:" + (p.restore.aclText ? "YES" : "NO"));
}

Outcome<SyncPreparation> prepareToSyncToNSPath(VLFileManager& fm, macfs::Store& store, const std::string& folder,
                                               SyncLifts lifts, bool createPath) {
  (void)clearAllPinnedTempFiles(fm, store);  // cannot fail
  SyncPreparation out;
  int32_t code = 0;
  // Set early only when the flags step found the folder; while unset, the permission step looks it
  // up itself.
  std::optional<bool> exists;
  // Flags go first, since an immutable folder would refuse the mode and ACL changes that follow.
  if (lifts.flags) {
    if (macfs::holdsNul(folder)) return {out, LastError::code(kDarwinEINVAL)};
    if (store.itemStatus(folder)) {
      exists = true;
      const Item item = Item::atPath(folder);
      if (auto flags = store.flags(item, LinkMode::Link)) {
        // For flags 0x20002 a process that is not root notes and clears 0x0002 and writes back
        // 0x20000; root clears both.
        const uint32_t toClear = store.runsAsRoot() ? *flags : (*flags & kSyncUserFlags);
        out.restore.flags = toClear;
        if (toClear) code = store.setFlags(item, *flags & ~toClear, LinkMode::Link).error();
      }
    }
  }
  if (lifts.permissions || lifts.acl) {
    if (!exists) {
      auto found = fileExistsAtPath(fm, store, folder);
      exists = found.value.exists;
      if (!*exists) code = found.leaves.value();
    }
    if (*exists && !isWritableFileAtPath(fm, store, folder).value) {
      // A zero must not be stored, or it would hide a flag change that failed above.
      if (int32_t failed = liftWriteProtection(store, folder, lifts.permissions, lifts.acl, out.restore)) code = failed;
    }
  }
  // The code gathered so far is dropped here: a folder that exists but refused a change still
  // gives YES and 0.
  if (createPath) {
    auto made = constructPath(fm, store, folder);
    out.ok = made.value;
    return {out, made.leaves};
  }
  out.ok = true;
  return {out, LastError::code(code)};
}

Outcome<SyncPreparation> elevateParentPermsToWritableAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& item, bool acl) {
  SyncPreparation out;
  const std::string parent = macfs::splitPath(item).parent;
  auto found = fileExistsAtPath(fm, store, parent);
  if (!found.value.exists) return {out, found.leaves};
  out.ok = true;
  if (isWritableFileAtPath(fm, store, parent).value) return {out, LastError::code(0)};
  const int32_t failed = liftWriteProtection(store, parent, true, acl, out.restore);
  return {out, LastError::code(failed)};
}

Outcome<bool> constructPath(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  if (path.empty()) return {false, LastError::code(0)};
  // The missing folders of the chain, deepest first; a walk, not a recursion, so that a
  // path of many components cannot exhaust the stack.
  std::vector<std::string> missing;
  // With only /a present, /a/b/c collects /a/b/c and then /a/b, and the loop below makes them in
  // reverse.
  for (std::string at = path;;) {
    auto found = fileExistsAtPath(fm, store, at).value;
    if (found.exists) {
      if (!found.isDirectory) return {false, LastError::code(0)};
      break;
    }
    missing.push_back(at);
    std::string parent = macfs::splitPath(at).parent;
    // At the top of the path the parent is empty or the path itself; without this stop the walk
    // would not end.
    if (parent.empty() || parent == at) return {false, LastError::code(0)};
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (isInVolumesRoot(*it)) return {false, LastError::code(0)};
    auto made = createDirectoryAtPath(fm, store, *it, {}, nullptr);
    if (made.value) continue;
    // Another session may have made it meanwhile.
    if (made.leaves == LastError::code(kDarwinEEXIST) && fileExistsAtPath(fm, store, *it).value.isDirectory) continue;
    // Folders already made higher in the chain stay in place.
    return made;
  }
  return {true, LastError::code(0)};
}

Outcome<bool> restoreSyncPreparation(VLFileManager&, macfs::Store& store, const std::string& folder,
                                     const SyncRestore& restore) {
  const Item item = Item::atPath(folder);
  bool all = true;
  // The call stands before "&& all" so that it runs even after an earlier part failed; the other
  // order would skip it.
  if (restore.permissions != -1) all = store.changeMode(folder, uint32_t(restore.permissions)).ok() && all;
  if (restore.aclText) all = store.setAclText(item, *restore.aclText, LinkMode::Link).ok() && all;
  if (restore.flags) {
    // The present flags are read afresh so that any gained since the preparation survive: 0x0002
    // noted and 0x8000 present give 0x8002. When the read fails nothing is set and the answer is
    // NO.
    auto present = store.flags(item, LinkMode::Link);
    all = present && store.setFlags(item, *present | restore.flags, LinkMode::Link).ok() && all;
  }
  return {all, LastError::code(0)};
}

}  // namespace ha::ops
