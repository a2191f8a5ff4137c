#include "filemanager/ops/pinned_files.h"

#include "filemanager/ops/removal.h"

namespace ha::ops {

Outcome<bool> pinTempFileAtNSPath(VLFileManager& fm, macfs::Store&, const std::string& path) {
  fm.pinnedFiles().pin(path);
  return {true, LastError::code(0)};
}

Outcome<bool> unpinTempFileAtNSPath(VLFileManager& fm, macfs::Store&, const std::string& path) {
  fm.pinnedFiles().unpin(path);
  return {true, LastError::code(0)};
}

Outcome<bool> deleteAllPinnedTempFiles(VLFileManager& fm, macfs::Store& store) {
  // A pinned file that cannot be removed is left behind; the pins go all the same.
  for (const auto& path : fm.pinnedFiles().snapshot()) (void)removeFileAtPath(fm, store, path);
  fm.pinnedFiles().clear();
  return {true, LastError::code(0)};
}

Outcome<bool> clearAllPinnedTempFiles(VLFileManager& fm, macfs::Store&) {
  fm.pinnedFiles().clear();
  return {true, LastError::code(0)};
}

}  // namespace ha::ops
