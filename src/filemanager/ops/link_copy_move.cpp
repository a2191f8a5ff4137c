#include "filemanager/ops/link_copy_move.h"

#include "base/errors.h"
#include "filemanager/ops/copy_then_remove.h"
#include "filemanager/ops/item_metadata_carry.h"

namespace ha::ops {
namespace {

Outcome<bool> outcomeOf(const macfs::Status& s) { return {s.ok(), LastError::code(s.error())}; }

// The copy by the store, then the metadata the store does not carry.
macfs::Status copyWithMetadata(macfs::Store& store, const std::string& from, const std::string& to) {
  auto made = store.copyItem(from, to);
  if (!made) return macfs::Failure{made.error()};
  return carryItemMetadata(store, from, to, *made);
}

}  // namespace

Outcome<bool> linkPathToPath(VLFileManager&, macfs::Store& store, const std::string& from, const std::string& to) {
  return outcomeOf(store.makeHardLink(from, to));
}

Outcome<bool> copyPathToPath(VLFileManager&, macfs::Store& store, const std::string& from, const std::string& to) {
  return outcomeOf(copyWithMetadata(store, from, to));
}

Outcome<bool> movePathToPath(VLFileManager& fm, macfs::Store& store, const std::string& from, const std::string& to) {
  auto renamed = store.renameItem(from, to);
  if (renamed || renamed.error() != kDarwinEXDEV) return outcomeOf(renamed);
  return copyThenRemove(fm, store, from, to);
}

}  // namespace ha::ops
