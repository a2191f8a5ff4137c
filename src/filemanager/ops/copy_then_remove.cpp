#include "filemanager/ops/copy_then_remove.h"

#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/access_checks.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/removal.h"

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
// the folder counts too): its removal would take the copy with it. The folders above `to`
// are found by "..", as the kernel knows them: the path of a held folder names none.
bool liesInside(macfs::Store& store, const std::string& from, const std::string& to) {
  auto item = store.itemStatus(from);
  if (!item || item->kind != macfs::ItemKind::Directory) return false;
  const std::string parent = macfs::splitPath(to).parent;
  std::string at = parent.empty() ? "." : parent;
  for (auto s = store.itemStatus(at); s;) {
    if (s->device == item->device && s->inode == item->inode) return true;
    at += "/..";
    auto up = store.itemStatus(at);
    if (!up || (up->device == s->device && up->inode == s->inode)) break;  // the root
    s = std::move(up);
  }
  return false;
}

// Why the removal could not take the item away from its folder, checked before anything is
// copied (removing a tree inside a folder that keeps its name would empty it first): the
// folder must let the process remove names (writable and searchable, neither immutable nor
// append-only, not on a read-only mount), and the item must carry no immutable or
// append-only flag that the removal does not lift (as root it lifts every flag of a folder,
// otherwise those of the item's owner; of another item only the user's lock, which the move
// has lifted already). 0 when nothing stands in the way.
int32_t removalRefusal(macfs::Store& store, const std::string& from) {
  if (auto allowed = store.checkAccess(from, macfs::AccessTest::Delete); !allowed) return allowed.error();
  std::string folder = macfs::splitPath(from).parent;
  if (folder.empty()) folder = ".";
  if (auto flags = store.flags(macfs::Item::atPath(folder), macfs::LinkMode::Target);
      flags && (*flags & (macfs::kUserAppend | macfs::kSystemAppend)))
    return kDarwinEPERM;
  auto status = store.itemStatus(from);
  auto flags = store.flags(macfs::Item::atPath(from), macfs::LinkMode::Link);
  if (!status || !flags) return 0;
  uint32_t lifted = macfs::kUserImmutable;
  if (status->kind == macfs::ItemKind::Directory) lifted = store.runsAsRoot() ? ~0u : 0xFFFFu;
  return (*flags & kImmutableAndAppendFlags & ~lifted) ? kDarwinEPERM : 0;
}

}  // namespace

Outcome<bool> copyThenRemove(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  if (!store.itemStatus(from)) return copyMoveFailed(store.itemStatus(from).error());
  if (store.itemStatus(to)) return copyMoveFailed(kDarwinEEXIST);
  if (liesInside(store, from, to)) return copyMoveFailed(kDarwinEINVAL);
  if (int32_t refused = removalRefusal(store, from)) return copyMoveFailed(refused);
  auto made = copyItemIntoPlace(fm, store, from, to);
  if (!made) return copyMoveFailed(made.error());

  const auto original = itemsARemovalCouldTake(store, from);
  auto removed = removeFileAtPath(fm, store, from);
  if (removed.value) return {true, LastError::code(0)};
  if (allItemsStillThere(store, original)) removeOwnCopy(fm, store, to, *made);
  return copyMoveFailed(removed.leaves.value());
}

}  // namespace ha::ops
