/*
 * Takes off the flags, mode limits and ACL that stand in the way of a move, rename or trashing,
 * and records them for restoring. Flags go first, because an immutable item refuses the later
 * changes. A step that fails is not recorded, and the next one still runs.
 */
#include "filemanager/ops/item_protection_lifts.h"

#include "filemanager/macfs/flags.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

constexpr uint32_t kLiftedUserFlagBits = 0xFFFF;
constexpr uint32_t kLiftedPermissionBits = 07777;
constexpr uint32_t kLiftedOwnerWrite = 0200;
// Tried from widest to narrowest until one is accepted: mode 0555 becomes 0777, else 0577, else
// 0557.
constexpr uint32_t kLiftedFolderWriteGrants[] = {0222, 022, 02};

// The flags the rule lifts from this word.
uint32_t flagsTheRuleLifts(macfs::Store& store, uint32_t flags, ItemLiftRule rule) {
  if (rule == ItemLiftRule::Trash) return flags & macfs::kUserImmutable;
  // The upper half of the word is for root alone: from 0x20002 another user lifts just 0x2.
  return store.runsAsRoot() ? flags : flags & kLiftedUserFlagBits;
}

}  // namespace

ItemLift liftItemProtections(VLFileManager& fm, macfs::Store& store, const std::string& path, ItemLiftRule rule) {
  ItemLift lift;
  auto status = store.itemStatus(path);
  if (!status) return lift;
  const Item item = Item::atPath(path);

  if (auto flags = store.flags(item, LinkMode::Link)) {
    if (const uint32_t lifted = flagsTheRuleLifts(store, *flags, rule);
        lifted && store.setFlags(item, *flags & ~lifted, LinkMode::Link)) {
      // Holds only the bits taken off, whereas permissions below keeps the whole old mode.
      lift.restore.flags = lifted;
      lift.changed = true;
    }
  }

  const uint32_t mode = status->mode & kLiftedPermissionBits;
  // Moving a folder to another parent rewrites its "..", which needs write access to the folder
  // itself.
  if (rule == ItemLiftRule::Move && status->kind == macfs::ItemKind::Directory &&
      !isWritableFileAtPath(fm, store, path).value) {
    for (uint32_t grant : kLiftedFolderWriteGrants) {
      if (!store.changeMode(path, mode | grant)) continue;
      lift.restore.permissions = int32_t(mode);
      lift.changed = true;
      break;
    }
  } else if (rule == ItemLiftRule::Rename && status->kind != macfs::ItemKind::SymbolicLink && !(mode & kLiftedOwnerWrite)) {
    if (store.changeMode(path, mode | kLiftedOwnerWrite)) {
      lift.restore.permissions = int32_t(mode);
      lift.changed = true;
    }
  }

  if (auto acl = store.acl(item, LinkMode::Link); acl && acl->text && store.removeAclText(item, LinkMode::Link)) {
    lift.restore.aclText = acl->text;
    lift.changed = true;
  }
  return lift;
}

}  // namespace ha::ops
