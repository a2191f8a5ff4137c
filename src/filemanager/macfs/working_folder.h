#pragma once
// The process's current folder, against which relative paths are resolved. It is one for the
// whole process: every session and thread sees a change. Failures carry the Darwin errno.
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class WorkingFolder {
 public:
  virtual ~WorkingFolder() = default;
  virtual Result<std::string> currentFolder() = 0;
  // Follows links, as chdir does: the current folder is always a folder.
  virtual Status changeCurrentFolder(const std::string& path) = 0;
};

}  // namespace ha::macfs
