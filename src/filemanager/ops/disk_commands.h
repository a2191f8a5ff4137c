#pragma once
// The disk commands of the local file manager, run in-process (platform/disk_commands.h):
// mounting a file system by UUID in a folder under the volumes root (nosuid,nodev, as the
// image tool mounts), a forced (detaching) unmount, ejecting a whole disk and
// unlocking an encrypted volume. Each answers the code it leaves: 0, or a Darwin errno.
//
// The passphrase of an unlock is only handed on in memory; at the edge it is audited as
// a secret (AuditArg::secret()).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct DiskMountResult {
  int32_t code = 0;
  std::optional<std::string> mountPoint;
};
AuditArg auditResult(const DiskMountResult& r);

// Mounts the file system with this UUID (case ignored) in a new folder under the volumes
// root named by its label. 2 (ENOENT) when no block device holds it.
Outcome<DiskMountResult> mountVolumeWithUUID(VLFileManager& fm, macfs::Store& store, const std::string& uuid);

// The forced unmount: removes the manager's observers rooted at `path`, then detaches the
// volume from the tree at once (it is finished once nothing uses it). The plain unmount,
// which leaves a busy volume mounted, is server_mounts.h's unmountVolumeAtPath.
Outcome<int32_t> forceUnmountVolumeAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// Ejects the whole disk holding the device `id` (a UUID, /dev node or kernel name): its
// mounts, then its loop devices.
Outcome<int32_t> ejectDisk(VLFileManager& fm, macfs::Store& store, const std::string& id, bool force);

// Opens the LUKS volume on the device `id` with the passphrase. 80 (EAUTH) for a refused
// passphrase, 22 for a device without a LUKS header, 2 for no such device, 19 (ENODEV)
// when the volume cannot be mapped here.
Outcome<int32_t> unlockEncryptedVolume(VLFileManager& fm, macfs::Store& store, const std::string& id,
                                       std::string_view passphrase);

// The escalation of an unmount: passes back to back while the volume is mounted; a pass is
// forceful once more than 30 s have passed since the start, or more than 15 s when at
// least three passes have run, and the forceful pass is the last. `now` is in seconds.
struct UnmountPasses {
  int passes = 0;
  bool forced = false;        // the last pass was forceful
  bool stillMounted = false;  // mounted after the last pass
};
UnmountPasses runUnmountPasses(const std::function<bool()>& isMounted, const std::function<void(bool forceful)>& pass,
                               const std::function<double()>& now);

}  // namespace ha::ops
