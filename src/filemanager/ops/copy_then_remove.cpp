#include "filemanager/ops/copy_then_remove.h"

#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/item_metadata_carry.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/temporary_copy_names.h"

namespace ha::ops {
namespace {

// What a removal could take away: the item and everything listed beneath it.
std::vector<std::string> itemsARemovalCouldTake(macfs::Store& store, const std::string& path) {
  std::vector<std::string> items{path};
  if (auto beneath = store.subpathsOfTree(path, macfs::TreeWalk::Repair))
    for (const auto& relative : *beneath) items.push_back(macfs::joinPath(path, relative));
  return items;
}

bool allItemsStillThere(macfs::Store& store, const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (!store.itemStatus(item)) return false;
  return true;
}

Outcome<bool> copyMoveFailed(int32_t code) { return {false, LastError::code(code ? code : kIOErr)}; }

// Whether `to` would lie inside the item `from` (compared by identity, so another name of
// the folder counts too): its removal would take the copy with it.
bool liesInside(macfs::Store& store, const std::string& from, const std::string& to) {
  auto item = store.itemStatus(from);
  if (!item || item->kind != macfs::ItemKind::Directory) return false;
  for (std::string at = macfs::splitPath(to).parent; !at.empty();) {
    if (auto s = store.itemStatus(at); s && s->device == item->device && s->inode == item->inode) return true;
    std::string up = macfs::splitPath(at).parent;
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

// A locked item cannot be renamed: the copy's flags are set again once it is in place.
int32_t renameIntoPlace(macfs::Store& store, const std::string& copy, const std::string& to) {
  auto flags = store.flags(macfs::Item::atPath(copy), macfs::LinkMode::Link);
  const uint32_t held = flags ? *flags : 0;
  if (held) store.setFlags(macfs::Item::atPath(copy), 0, macfs::LinkMode::Link);
  auto renamed = store.renameItem(copy, to);
  if (held) store.setFlags(macfs::Item::atPath(renamed ? to : copy), held, macfs::LinkMode::Link);
  return renamed.error();
}

}  // namespace

Outcome<bool> copyThenRemove(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  if (!store.itemStatus(from)) return copyMoveFailed(store.itemStatus(from).error());
  if (store.itemStatus(to)) return copyMoveFailed(kDarwinEEXIST);
  if (liesInside(store, from, to)) return copyMoveFailed(kDarwinEINVAL);
  auto temporary = determineTempFileForCopyFromNSPath(fm, store, to, true, 0);
  if (!temporary.value.chosen) return copyMoveFailed(temporary.leaves.value().value_or(0));
  const std::string& copy = temporary.value.path;

  auto made = store.copyItem(from, copy);
  int32_t code = made ? carryItemMetadata(store, from, copy, *made).error() : made.error();
  if (!code) code = renameIntoPlace(store, copy, to);
  if (code) {
    // A name someone else took in the meantime is theirs, not a copy of ours.
    if (made || made.error() != kDarwinEEXIST) removeFileAtPath(fm, store, copy);
    return copyMoveFailed(code);
  }

  const auto original = itemsARemovalCouldTake(store, from);
  auto removed = removeFileAtPath(fm, store, from);
  if (removed.value) return {true, LastError::code(0)};
  if (allItemsStillThere(store, original)) removeFileAtPath(fm, store, to);
  return copyMoveFailed(removed.leaves.value().value_or(0));
}

}  // namespace ha::ops
