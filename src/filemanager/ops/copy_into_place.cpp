#include "filemanager/ops/copy_into_place.h"

#include <optional>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/held_tree.h"
#include "filemanager/ops/item_metadata_carry.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/temporary_copy_names.h"

namespace ha::ops {
namespace {

// Whether the entry at `path` is still the item made with `inode`.
bool isItemMade(macfs::Store& store, const std::string& path, uint64_t inode) {
  auto status = store.itemStatus(path);
  return status && status->inode == inode;
}

// Removes the entry `name` of `folder`, a folder with everything beneath it, each item
// reached through the folder that holds it and never through a link. Nothing is repaired
// on the way: a copy of ours needs no more than its locks lifted, and a repair could land
// on whatever a user put in its place.
bool removeHeldTree(macfs::Store& store, const macfs::HeldFolder& folder, const std::string& name) {
  auto held = store.holdFolderEntryToRemove(folder, name);
  if (held) {
    auto names = store.heldFolderNames(**held);
    if (!names) return false;
    for (const auto& inner : *names)
      if (!removeHeldTree(store, **held, inner)) return false;
  } else if (held.error() != kDarwinELOOP && held.error() != kDarwinENOTDIR) {
    return false;
  }
  return store.removeHeldEntry(folder, name, held.ok()).ok();
}

}  // namespace

Outcome<std::optional<TemporaryCopy>> beginTemporaryCopy(VLFileManager& fm, macfs::Store& store,
                                                         const macfs::HeldFolder& folder, const std::string& name,
                                                         CopyNoteBatch* batch) {
  const std::string finalPath = folder.entryPath(name);
  auto chosen = determineTempFileForCopyFromNSPath(fm, store, finalPath, true, 0);
  if (!chosen.value.chosen) return {std::nullopt, chosen.leaves};
  CopyUnderWay note(folder, macfs::splitPath(chosen.value.path).leaf, batch);
  TemporaryCopy copy{chosen.value.path, finalPath, std::move(note)};
  return {std::move(copy), LastError::code(0)};
}

TemporaryCopy beginTemporaryCopyUnlooked(const macfs::HeldFolder& folder, const std::string& name,
                                         CopyNoteBatch* batch) {
  const std::string temporary = temporaryCopyName(name, 0);
  CopyUnderWay note(folder, temporary, batch);
  return TemporaryCopy{folder.entryPath(temporary), folder.entryPath(name), std::move(note)};
}

macfs::Status placeTemporaryCopy(macfs::Store& store, TemporaryCopy& copy, bool flagsGiven) {
  const auto at = macfs::Item::atPath(copy.path);
  auto flags = flagsGiven ? store.flags(at, macfs::LinkMode::Link) : macfs::Result<uint32_t>(0u);
  const uint32_t held = flags ? *flags & kImmutableAndAppendFlags : 0;
  // The flags were set on this copy a moment ago, so they can be lifted and set again; if
  // the lift fails the rename says so.
  if (held) (void)store.setFlags(at, *flags & ~held, macfs::LinkMode::Link);
  auto renamed = store.renameItem(copy.path, copy.finalPath);
  if (held)
    (void)store.setFlags(macfs::Item::atPath(renamed ? copy.finalPath : copy.path), *flags, macfs::LinkMode::Link);
  if (renamed) copy.note.finish();
  return renamed;
}

void removeOwnCopy(VLFileManager&, macfs::Store& store, const std::string& path,
                   const std::vector<std::string>& relativePaths) {
  auto held = HeldTree::at(store, path);
  if (!held) return;
  HeldTree& tree = held.value();
  for (const auto& relative : relativePaths) {
    auto at = tree.itemPath(relative);
    if (!at) continue;  // not reached without a link: not ours to unlock
    const auto item = macfs::Item::atPath(*at);
    if (auto flags = store.flags(item, macfs::LinkMode::Link); flags && (*flags & kImmutableAndAppendFlags))
      (void)store.setFlags(item, *flags & ~kImmutableAndAppendFlags, macfs::LinkMode::Link);
  }
  (void)removeHeldTree(store, tree.holder(), tree.topName());
}

macfs::Result<std::vector<std::string>> copyItemIntoPlace(VLFileManager& fm, macfs::Store& store,
                                                          const std::string& from, const std::string& to) {
  if (store.itemStatus(to)) return macfs::Failure{kDarwinEEXIST};
  auto source = HeldTree::at(store, from);
  if (!source) return macfs::Failure{source.error()};
  const auto finalName = macfs::splitPath(to);
  if (finalName.leaf.empty() || finalName.leaf == "." || finalName.leaf == "..") return macfs::Failure{kDarwinEINVAL};
  auto folder = store.holdFolder(finalName.parent.empty() ? "." : finalName.parent);
  if (!folder) return macfs::Failure{folder.error()};
  auto begun = beginTemporaryCopy(fm, store, **folder, finalName.leaf);
  if (!begun.value) {
    const int32_t code = begun.leaves.value();
    return macfs::Failure{code ? code : kIOErr};
  }
  TemporaryCopy& copy = *begun.value;
  const std::string temporaryName = macfs::splitPath(copy.path).leaf;
  // The note names the very item made, from the moment it is made.
  std::optional<uint64_t> madeInode;
  auto tellMade = [&](uint64_t inode) { madeInode = inode, copy.note.made(inode); };
  auto sourceTop = source.value().itemPath("");
  auto made = sourceTop ? store.copyItemTellingTop(*sourceTop, copy.path, tellMade)
                        : macfs::Result<std::vector<std::string>>(macfs::Failure{sourceTop.error()});
  int32_t code = made.error();
  if (!code && !madeInode) {
    // A store that cannot tell: what is under the name now.
    if (auto top = store.itemStatus(copy.path)) tellMade(top->inode);
    else code = top.error();
  }
  // Everything below reaches the copy only through held folders (its top checked to be the
  // item made), and it is renamed into place or removed only while it is still that item.
  auto stillMade = [&] { return madeInode && isItemMade(store, copy.path, *madeInode); };
  HeldTree copied(store, std::move(folder.value()), temporaryName);
  if (madeInode) copied.expectTop(*madeInode);
  if (!code) code = carryItemMetadata(store, source.value(), copied, *made).error();
  if (!code && !stillMade()) code = kDarwinENOENT;
  if (!code) code = placeTemporaryCopy(store, copy).error();
  if (!code) return made;
  // A temporary name someone else took in the meantime is theirs, not a copy of ours, as is
  // whatever was put in its place since. The clean-up is best effort: the failure above is
  // the answer.
  if (stillMade()) {
    removeOwnCopy(fm, store, copy.path, made ? *made : std::vector<std::string>{""});
  }
  return macfs::Failure{code};
}

}  // namespace ha::ops
