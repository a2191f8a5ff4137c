#pragma once
// Whether the process may read, write, execute or delete an item, as the kernel judges the
// process's effective identity. Failures carry the Darwin errno of the refusal.
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

enum class AccessTest { Read, Write, Execute, Delete };

class AccessChecks {
 public:
  virtual ~AccessChecks() = default;
  // The file system sees the process as root (effective user ID 0).
  virtual bool runsAsRoot() = 0;
  // Read, write and execute follow a final symbolic link, as access(2) does. Delete looks
  // at the item itself: it must exist, its folder must be writable and searchable, and in a
  // sticky folder the process must own the item or the folder.
  virtual Status checkAccess(const std::string& path, AccessTest test) = 0;
};

}  // namespace ha::macfs
