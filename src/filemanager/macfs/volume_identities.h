#pragma once
// The lasting identities of the volumes references were made on. A reference keeps its
// volume's device number, which a volume does not keep across a remount (btrfs numbers its
// subvolumes afresh at each mount, a loop device may come back under another number). So
// the file system's own ID (its UUID; on btrfs the UUID with the subvolume's number) is
// remembered for each device number a reference was made with,
// in memory and in a file of the agent's support folder, and a reference finds its volume
// again after a remount and a restart. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "filemanager/macfs/mount_table.h"

namespace ha::macfs {

class VolumeIdentities {
 public:
  static VolumeIdentities& shared();
  // Remembers the identity of `volume` (the device number of the item at `path`): the first
  // time it is seen, or, when `check`, also when the number now names another volume.
  void remember(uint64_t volume, const std::string& path, bool check);
  // Whether the volume of `mount`, an entry of `table`, is the one remembered as `volume`
  // (true when none is remembered, or for a file system that is not asked).
  bool matches(uint64_t volume, const MountEntry& mount, const std::shared_ptr<const MountTable>& table);
  // The device number the volume once seen as `volume` has now in `table`, when it is
  // mounted (whole) and was remembered.
  std::optional<uint64_t> currentDevice(uint64_t volume, const std::shared_ptr<const MountTable>& table);

 private:
  void loadLocked();
  void saveLocked() const;
  // The ID of the volume of `mount`, read once while `table` is the mounts' state: a volume
  // unmounted and another mounted in its place come with a new table.
  std::optional<uint64_t> mountedID(const MountEntry& mount, const std::shared_ptr<const MountTable>& table);

  std::mutex mutex_;
  bool loaded_ = false;
  std::map<uint64_t, uint64_t> identities_;  // device number → file system ID
  std::map<uint64_t, std::weak_ptr<const MountTable>> checkedWith_;  // the mounts of its last check
  std::weak_ptr<const MountTable> mountedIDsOf_;                     // the table mountedIDs_ belong to
  std::map<int, std::optional<uint64_t>> mountedIDs_;                // mount ID → its volume's ID
};

}  // namespace ha::macfs
