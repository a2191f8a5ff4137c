#include "filemanager/ops/link_copy_move.h"

#include <utility>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/copy_then_remove.h"

namespace ha::ops {
namespace {

Outcome<bool> outcomeOf(const macfs::Status& s) { return {s.ok(), LastError::code(s.error())}; }
Outcome<bool> failed(int32_t code) { return {false, LastError::code(code)}; }

// The code of a copy whose folder of `from` or `to` (each the path worked on, or the code its
// folder could not be held with) was not held, as copyItemIntoPlace meets its failures: a name
// taken at `to`, a source that names no item, the source's folder, a destination that names
// none, the destination's folder.
int32_t unheldCopyCode(macfs::Store& store, const std::string& from, const std::string& to,
                       const macfs::Result<std::string>& source, const macfs::Result<std::string>& destination) {
  if (destination && store.itemStatus(*destination)) return kDarwinEEXIST;
  if (!macfs::isSingleName(macfs::splitPath(from).leaf)) return kDarwinEINVAL;
  if (!source) return source.error();
  if (!macfs::isSingleName(macfs::splitPath(to).leaf)) return kDarwinEINVAL;
  return destination.error();
}

}  // namespace

std::optional<ClientLinkEntries> holdClientLinkEntries(macfs::Store& store, const std::string& from,
                                                       const std::string& to) {
  auto existing = holdClientEntry(store, from);
  if (!existing) return std::nullopt;
  auto made = holdClientEntry(store, to);
  if (!made) return std::nullopt;
  return ClientLinkEntries{std::move(*existing), std::move(*made)};
}

macfs::Status linkHeldEntries(macfs::Store& store, const ClientLinkEntries& held) {
  if (held.from.error) return macfs::Failure{held.from.error};
  if (held.to.error) {
    // The link call looks the existing item up first: where it is missing, that is the answer.
    if (auto there = store.itemStatus(held.from.path()); !there) return macfs::Failure{there.error()};
    return macfs::Failure{held.to.error};
  }
  return store.makeHardLink(held.from.path(), held.to.path());
}

Outcome<bool> linkPathToPath(VLFileManager&, macfs::Store& store, const ClientLinkEntries& held) {
  return outcomeOf(linkHeldEntries(store, held));
}

Outcome<bool> copyPathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  auto copied = copyItemIntoPlace(fm, store, from, to);
  return {copied.ok(), LastError::code(copied.error())};
}

Outcome<bool> movePathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  auto renamed = store.renameItem(from, to);
  if (renamed || renamed.error() != kDarwinEXDEV) return outcomeOf(renamed);
  return copyThenRemove(fm, store, from, to);
}

Outcome<bool> copyPathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                             const std::shared_ptr<ClientPathFolders>& held) {
  if (!held) return failed(kParamErr);
  const auto source = heldItemPath(held->from, from), destination = heldItemPath(held->to, to);
  if (!source || !destination) return failed(unheldCopyCode(store, from, to, source, destination));
  return copyPathToPath(fm, store, *source, *destination);
}

Outcome<bool> movePathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to,
                             const std::shared_ptr<ClientPathFolders>& held) {
  if (!held) return failed(kParamErr);
  // The rename looks the source's folder up first, as the folders were held.
  const auto source = heldItemPath(held->from, from), destination = heldItemPath(held->to, to);
  if (!source) return failed(source.error());
  if (!destination) return failed(destination.error());
  auto moved = movePathToPath(fm, store, *source, *destination);
  // The store tells a folder moved into itself from a flag the file system does not know by
  // the paths it is given (macfs::Store::renameItem): here those the client gave.
  if (moved.leaves.value() == kDarwinENOTSUP && macfs::isAtOrBeneath(to, from)) return failed(kDarwinEINVAL);
  return moved;
}

}  // namespace ha::ops
