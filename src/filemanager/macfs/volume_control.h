#pragma once
// The mounted volumes as a whole: their facts (platform/volume_facts.h), the mount table
// and unmounting. The volume records, the server mounts and the list of local volumes
// (filemanager/ops/volume_records.h, server_mounts.h, local_volumes.h) are built on these.
#include <string>

#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/result.h"
#include "platform/volume_facts.h"

namespace ha::macfs {

class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  // The facts of the volume holding `path` (a final link followed). Darwin errno.
  virtual Result<VolumeFacts> volumeFacts(const std::string& path) = 0;
  // The mounts now, in the kernel's order; read from the table alone, so that a volume that
  // hangs is never touched.
  virtual MountTable mountTable() = 0;
  // Unmounts the volume at `mountPoint` without following a final link; never forced or
  // detached, so a busy volume stays mounted (16, EBUSY). Darwin errno.
  virtual Status unmountVolume(const std::string& mountPoint) = 0;
};

}  // namespace ha::macfs
