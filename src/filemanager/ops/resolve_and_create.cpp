/*
 * Resolves a folder path and, where nothing exists at the result, creates the folder and then
 * tries to give it the configured owner.
 */
#include "filemanager/ops/resolve_and_create.h"

#include "filemanager/ops/path_names.h"

namespace ha::ops {

Outcome<std::optional<std::string>> resolveSymlinksInNSPathAndCreateFolder(VLFileManager& fm, macfs::Store& store,
                                                                           const std::string& path) {
  auto resolved = resolveSymlinksInNSPath(fm, store, path);
  if (!resolved.value) return resolved;
  const std::string& folder = *resolved.value;
  // Whatever is found here ends the work, a plain file included, and keeps its owner and mode.
  if (store.itemStatus(folder)) return {folder, LastError::code(0)};
  if (auto made = store.createDirectory(folder, 0775); !made) return {folder, LastError::code(made.error())};
  const auto settings = fm.settings();
  if (settings->defaultUserID != 0) {
    // Without a default group the group stays as the folder got it (-1 for lchown).
    const uint32_t group = settings->defaultGroupID != 0 ? settings->defaultGroupID : uint32_t(-1);
    (void)store.changeOwner(folder, settings->defaultUserID, group);
  }
  // Reached with 0 even when the owner change failed, since its result is discarded.
  return {folder, LastError::code(0)};
}

}  // namespace ha::ops
