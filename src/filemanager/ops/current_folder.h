#pragma once
// The process's current folder. A change reaches every session and thread of the process.
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct FolderPath {
  std::optional<std::string> path;
};
AuditArg auditResult(const FolderPath& f);

// currentDirectoryPath. Leaves 0, or the errno when it cannot be told.
Outcome<FolderPath> currentDirectoryPath(VLFileManager& fm, macfs::Store& store);
// changeCurrentDirectoryPath:. Leaves 0, or the errno of the refusal.
Outcome<bool> changeCurrentDirectoryPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

}  // namespace ha::ops
