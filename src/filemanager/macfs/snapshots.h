#pragma once
// Snapshots of btrfs subvolumes. A volume path that is the root of a subvolume can have
// snapshots: read-only subvolumes in the root-owned, owner-only folder kSnapshotFolderName at
// that root, which listings hide. Names are plain names (checked by the caller). Darwin errno.
#include <string>
#include <vector>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

inline constexpr const char* kSnapshotFolderName = ".har_snapshots";

// Whether `name` read in the folder `dirfd` is the snapshot folder at a subvolume's root,
// which listings leave out (Linux store only).
bool isSnapshotFolderEntry(int dirfd, const char* name);

class Snapshots {
 public:
  virtual ~Snapshots() = default;
  // true for a btrfs subvolume root, false for any other folder; a failed look-up fails.
  virtual Result<bool> isSnapshotCapableVolume(const std::string& volume) = 0;
  // The names of the volume's snapshots (none yet: empty).
  virtual Result<std::vector<std::string>> snapshotNames(const std::string& volume) = 0;
  virtual Status createSnapshot(const std::string& volume, const std::string& name) = 0;
  virtual Status deleteSnapshot(const std::string& volume, const std::string& name) = 0;
  // Mounts the snapshot read-only (nosuid, nodev) on the existing folder `mountPoint`,
  // never through a link.
  virtual Status mountSnapshot(const std::string& volume, const std::string& name, const std::string& mountPoint) = 0;
  // Detaches the mount at `mountPoint` (never through a link) when it is the snapshot
  // `name` of `volume`: mounted from the volume's device with that snapshot's subvolume, as
  // the mount table says. A folder with nothing mounted on it fails with 22; any other
  // mount there stays mounted and fails with 16 (EBUSY).
  virtual Status detachSnapshotMount(const std::string& volume, const std::string& name,
                                     const std::string& mountPoint) = 0;
  // Removes an empty folder (and nothing else).
  virtual Status removeEmptyFolder(const std::string& path) = 0;
};

}  // namespace ha::macfs
