#pragma once
// Mounting server volumes by URL and unmounting volumes.
//
// A server volume is mounted by the system's helper (mount.cifs for smb:// and cifs://,
// mount.nfs for nfs://; their paths from SystemPaths) on a new folder of its own under the
// volumes root. The user name and password go to the helper in a credentials file (0600,
// in the agent's private temporary folder, removed when the helper ends), never on its
// command line. A helper that has not ended after 45 seconds is killed with everything it
// started; its folder is removed when empty and the answer is -128. The password and any
// user information of the URL never reach the audit trail or the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct ServerMountResult {
  int32_t code = 0;
  int16_t volume = 0;  // the new mount's volume reference number; 0 unless mounted
  std::optional<std::string> mountPoint;
};
AuditArg auditResult(const ServerMountResult& r);

// How long a helper may take, on which clock (seconds; a test runs it faster).
struct ServerMountTiming {
  std::function<double()> now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  double limit = 45.0;
  std::chrono::milliseconds poll{100};
};

// The URL as it may be written down: without its user information.
std::string redactedURL(const std::string& url);

// mountVolumeWithURL:userName:password:result:. -50 for no URL, an unusable URL, or a
// user name or password holding a line break or NUL; 45 for a scheme other than smb, cifs
// and nfs; -128 when the helper was killed; the helper's failure as -36.
Outcome<ServerMountResult> mountVolumeWithURL(VLFileManager& fm, macfs::Store& store,
                                              const std::optional<std::string>& url,
                                              const std::optional<std::string>& userName,
                                              const std::optional<std::string>& password,
                                              const ServerMountTiming& timing = {});

// unmountVolumeAtPath:isServer:. -50 for no path. Removes the manager's observers rooted at
// the path first (also when the unmount then fails); a busy volume stays mounted and the
// answer is its Darwin errno (16). Returns the code the last error carries.
Outcome<int32_t> unmountVolumeAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path,
                                     bool isServer);

// noteFileSystemChanged:: a change the agent made itself; it only clears the last error.
Outcome<bool> noteFileSystemChanged(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path);

}  // namespace ha::ops
