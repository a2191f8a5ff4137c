#include "filemanager/ops/copy_into_place.h"

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/item_metadata_carry.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/temporary_copy_names.h"

namespace ha::ops {
namespace {

std::string itemBeneath(const std::string& top, const std::string& relative) {
  return relative.empty() ? top : macfs::joinPath(top, relative);
}

}  // namespace

Outcome<std::optional<TemporaryCopy>> beginTemporaryCopy(VLFileManager& fm, macfs::Store& store,
                                                         const std::string& finalPath, const std::string& notedFolder,
                                                         CopyNoteBatch* batch) {
  auto chosen = determineTempFileForCopyFromNSPath(fm, store, finalPath, true, 0);
  if (!chosen.value.chosen) return {std::nullopt, chosen.leaves};
  const std::string noted =
      notedFolder.empty() ? chosen.value.path : macfs::joinPath(notedFolder, macfs::splitPath(chosen.value.path).leaf);
  TemporaryCopy copy{chosen.value.path, finalPath, CopyUnderWay(noted, batch)};
  return {std::move(copy), LastError::code(0)};
}

TemporaryCopy beginTemporaryCopyUnlooked(const std::string& finalPath, CopyNoteBatch* batch,
                                         const std::string& notedFolder) {
  const auto parts = macfs::splitPath(finalPath);
  const std::string name = temporaryCopyName(parts.leaf, 0);
  std::string path = macfs::joinPath(parts.parent, name);
  CopyUnderWay note(notedFolder.empty() ? path : macfs::joinPath(notedFolder, name), batch);
  return TemporaryCopy{std::move(path), finalPath, std::move(note)};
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

void removeOwnCopy(VLFileManager& fm, macfs::Store& store, const std::string& path,
                   const std::vector<std::string>& relativePaths) {
  for (const auto& relative : relativePaths) {
    const auto item = macfs::Item::atPath(itemBeneath(path, relative));
    if (auto flags = store.flags(item, macfs::LinkMode::Link); flags && (*flags & kImmutableAndAppendFlags))
      (void)store.setFlags(item, *flags & ~kImmutableAndAppendFlags, macfs::LinkMode::Link);
  }
  (void)removeFileAtPath(fm, store, path);
}

macfs::Result<std::vector<std::string>> copyItemIntoPlace(VLFileManager& fm, macfs::Store& store,
                                                          const std::string& from, const std::string& to) {
  if (store.itemStatus(to)) return macfs::Failure{kDarwinEEXIST};
  auto begun = beginTemporaryCopy(fm, store, to);
  if (!begun.value) {
    const int32_t code = begun.leaves.value();
    return macfs::Failure{code ? code : kIOErr};
  }
  TemporaryCopy& copy = *begun.value;
  auto made = store.copyItem(from, copy.path);
  int32_t code = made ? carryItemMetadata(store, from, copy.path, *made).error() : made.error();
  if (!code) code = placeTemporaryCopy(store, copy).error();
  if (!code) return made;
  // A temporary name someone else took in the meantime is theirs, not a copy of ours. The
  // clean-up is best effort: the failure above is the answer.
  if (made) removeOwnCopy(fm, store, copy.path, *made);
  else if (made.error() != kDarwinEEXIST)
    (void)removeFileAtPath(fm, store, copy.path);
  return macfs::Failure{code};
}

}  // namespace ha::ops
