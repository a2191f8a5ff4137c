#include "filemanager/ops/link_copy_move.h"

#include <utility>

#include "base/errors.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/copy_then_remove.h"

namespace ha::ops {
namespace {

Outcome<bool> outcomeOf(const macfs::Status& s) { return {s.ok(), LastError::code(s.error())}; }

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

}  // namespace ha::ops
