#pragma once
// What the ZIP operations ask of the system: the member list of an archive, read before
// anything is extracted, and the archivers run as child processes. Failures carry the
// Darwin errno.
//
// An extraction runs as root into folders ordinary users own, so the archiver never gets a
// path a user could redirect: it reads the archive the agent opened once and writes into a
// folder only the agent can enter, both reached through the agent's own descriptors.
#include <memory>
#include <string>
#include <vector>

#include "filemanager/macfs/held_folders.h"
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

// An archive file opened once: its member list and every archiver run read that very file,
// whatever becomes of its path meanwhile.
class HeldArchive {
 public:
  virtual ~HeldArchive() = default;
  // The members, as zipMembers reads them.
  virtual Result<std::vector<ZipMember>> members() = 0;
  // A path by which a child process opens this very file.
  virtual std::string toolPath() const = 0;
};

class ArchiveTools {
 public:
  virtual ~ArchiveTools() = default;
  // The members of the ZIP archive at `path` (through a final link); 22 (EINVAL) for a
  // file that holds no readable member list, 21 (EISDIR) and the like for no file.
  virtual Result<std::vector<ZipMember>> zipMembers(const std::string& path) = 0;
  // The archive at `path` (through a final link), opened once and held; fails as zipMembers.
  virtual Result<std::unique_ptr<HeldArchive>> holdArchive(const std::string& path) = 0;
  // A new folder `name` in the held `folder` that only the agent can enter (its own, 0700),
  // held: 17 (EEXIST) when the name is taken; 1 (EPERM) when what is found under the name
  // is not the empty folder just made (someone put another in its place).
  virtual Result<std::unique_ptr<HeldFolder>> makePrivateFolder(const HeldFolder& folder, const std::string& name) = 0;
  // A path by which a child process reaches the held folder itself.
  virtual std::string toolPath(const HeldFolder& folder) = 0;
  // Starts `argv` (argv[0] the program's path, never a shell) in `folder`, in a session of
  // its own with stdin, stdout and stderr on /dev/null, so that nothing it asks (the
  // password of an encrypted member) can wait for an answer. Nothing when it cannot start.
  virtual std::unique_ptr<ToolRun> startTool(const std::vector<std::string>& argv, const std::string& folder) = 0;
};

}  // namespace ha::macfs
