#pragma once
// What the ZIP operations ask of the system: the member list of an archive, read before
// anything is extracted, and the archivers run as child processes. Failures carry the
// Darwin errno.
#include <memory>
#include <string>
#include <vector>

#include "filemanager/macfs/result.h"
#include "filemanager/macfs/zip_member_list.h"

namespace ha::macfs {

// A running archiver. Going away waits for it, so no child is ever left behind.
class ToolRun {
 public:
  virtual ~ToolRun() = default;
  // Its exit status; -1 when it did not exit normally or could not be waited for.
  [[nodiscard]] virtual int wait() = 0;
};

class ArchiveTools {
 public:
  virtual ~ArchiveTools() = default;
  // The members of the ZIP archive at `path` (through a final link); 22 (EINVAL) for a
  // file that holds no readable member list, 21 (EISDIR) and the like for no file.
  virtual Result<std::vector<ZipMember>> zipMembers(const std::string& path) = 0;
  // Starts `argv` (argv[0] the program's path, never a shell) in `folder`, in a session of
  // its own with stdin, stdout and stderr on /dev/null, so that nothing it asks (the
  // password of an encrypted member) can wait for an answer. Nothing when it cannot start.
  virtual std::unique_ptr<ToolRun> startTool(const std::vector<std::string>& argv, const std::string& folder) = 0;
};

}  // namespace ha::macfs
