#pragma once
// Pinned temporary files: pinTempFileAtNSPath:, unpinTempFileAtNSPath:,
// deleteAllPinnedTempFiles (which removes them from disk, also when the manager ends) and
// clearAllPinnedTempFiles (which forgets the list and leaves the files on disk).
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

Outcome<bool> pinTempFileAtNSPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
Outcome<bool> unpinTempFileAtNSPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// Removes every pinned item as removeFileAtPath: does (a failure is not reported), then
// forgets the list. Leaves 0.
Outcome<bool> deleteAllPinnedTempFiles(VLFileManager& fm, macfs::Store& store);
Outcome<bool> clearAllPinnedTempFiles(VLFileManager& fm, macfs::Store& store);

}  // namespace ha::ops
