#include "filemanager/ops/link_copy_move.h"

#include "base/errors.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/copy_then_remove.h"

namespace ha::ops {
namespace {

Outcome<bool> outcomeOf(const macfs::Status& s) { return {s.ok(), LastError::code(s.error())}; }

}  // namespace

Outcome<bool> linkPathToPath(VLFileManager&, macfs::Store& store, const std::string& from, const std::string& to) {
  return outcomeOf(store.makeHardLink(from, to));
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
