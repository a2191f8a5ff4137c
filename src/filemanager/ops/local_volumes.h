#pragma once
// The mounted local volumes a client may offer as sync targets, quick even when a volume
// hangs.
//
// A volume is a mount of a disk type, a network type or a FUSE file system
// (platform/volume_facts.h), except mounts beneath /proc, /sys, /dev and /run (/run/media
// excepted) and bind mounts of a folder (a mount showing a btrfs subvolume is a volume).
// "/Network", "/net", "/home" and "/automount/Servers" are never listed, nor the settings'
// exclusions; a non-empty allow-list lists only its paths. Each remaining volume is probed
// (VLCollectLocalVolumeInfoOperation) with a time limit; one whose probe fails or times out
// is left out, now and for 5 seconds after (the manager's temporary exclusions).
//
// A probe that times out keeps running and stays known: while it runs its volume is left out
// without another probe, and when 8 probes hang, volumes that would need a new probe are left
// out too, so no listing ever sends more threads into the same hang.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// Whether a mount of the table is a volume at all (before exclusions and probes).
bool isListedVolume(const macfs::MountEntry& mount);
// The mount points of the table's volumes, in its order.
std::vector<std::string> volumeMountPoints(const macfs::MountTable& table);

// One probe of one mounted volume: the collected information of its mount point (the probe
// also fails when the volume or its parameter record cannot be read). Thread-safe accessors.
class VLCollectLocalVolumeInfoOperation {
 public:
  explicit VLCollectLocalVolumeInfoOperation(std::string volumeMountPath);
  // Runs the probe on the shared file manager; lastError() is 0 when it succeeded.
  void main();

  int32_t lastError() const;
  const std::string& volumeMountPath() const { return volumeMountPath_; }
  std::optional<CollectedItem> volumeInfo() const;
  bool completed() const;

 private:
  const std::string volumeMountPath_;
  mutable std::mutex mutex_;
  int32_t lastError_ = 0;
  std::optional<CollectedItem> volumeInfo_;
  bool completed_ = false;
};

// The probes that run, by mount point. A probe runs on a thread of its own; whoever asks
// for a volume whose probe is still running waits for that probe instead of starting one.
class LocalVolumeProbes {
 public:
  // What a probe of a mount point answers: its last error (0: the volume is usable).
  using Probe = std::function<int32_t(const std::string& mountPoint)>;
  enum class Answer { Passed, Failed, TimedOut, LeftOut };

  explicit LocalVolumeProbes(Probe probe, size_t maxHanging = 8);
  // Probes the volume (or joins its running probe) and waits up to `timeout` seconds.
  // LeftOut: its probe already timed out and still runs, or too many probes hang.
  Answer probe(const std::string& mountPoint, double timeout);
  // Probes that timed out and still run.
  size_t hangingCount() const;

 private:
  struct Running {
    std::condition_variable done;
    bool finished = false;
    bool timedOut = false;
    int32_t error = 0;
  };
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Running>> running;
  };
  Probe probe_;
  size_t maxHanging_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The process's probes, over VLCollectLocalVolumeInfoOperation.
LocalVolumeProbes& sharedLocalVolumeProbes();

struct VolumePaths {
  std::optional<std::vector<std::string>> paths;
};
AuditArg auditResult(const VolumePaths& v);

// mountedLocalVolumePaths: the standardized mount points, in the mount table's order.
// Clears the last error. Listings run one at a time.
Outcome<VolumePaths> mountedLocalVolumePaths(VLFileManager& fm, macfs::Store& store);
Outcome<VolumePaths> mountedLocalVolumePathsProbedBy(VLFileManager& fm, macfs::Store& store, LocalVolumeProbes& probes);

}  // namespace ha::ops
