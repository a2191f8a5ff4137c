#pragma once
// The disk commands the local file manager runs in-process: mounting a file system by its
// UUID, unmounting (forced: detached), ejecting a whole disk and unlocking an encrypted
// (LUKS) volume. Results are values; a Linux errno never leaves without its reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/volume_mount.h"

namespace ha {

// Mounts the file system with this UUID (case ignored), found by libblkid, in a new folder
// under `volumesRoot` named by its label (else "Untitled"), nosuid,nodev.
VolumeMountResult mountVolumeWithUUID(const std::string& uuid, const std::string& volumesRoot);

// Unmounts the mount at `mountPoint` (a final link is not followed). Forced, it is detached
// (MNT_DETACH): gone from the tree at once, finished once nothing uses it. 0 or errno.
[[nodiscard]] int unmountMountPoint(const std::string& mountPoint, bool force);

struct DiskCommandResult {
  int error = 0;  // 0, or the Linux errno of the step that failed
  std::string why;
};

// Ejects the whole disk that holds the device `id` names (disk_identity.h): unmounts every
// mount of the disk, of its partitions and of the mappings over them (forced: detached),
// closes encrypted mappings over them, and detaches the loop devices. For a loop device the
// disk is the image file: every loop device over the same file goes. An unmount that fails
// ends the command before anything is detached.
DiskCommandResult ejectDisk(const std::string& id, bool force);

// What a loop device is over: the backing file (its device and inode) and the offset in it.
struct LoopBinding {
  uint64_t device = 0, inode = 0, offset = 0;
  bool sameFile(const LoopBinding& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const LoopBinding&) const = default;
};

// The binding of loop device `name` ("loop3"); none when it is not a bound loop device.
std::optional<LoopBinding> loopBindingOf(const std::string& name);

// Detaches loop device `name` if it is still bound as `was` says; a device bound to something
// else since (its number freed and taken by another attach) or not bound at all is left
// alone. 0 or errno.
[[nodiscard]] int detachLoopDeviceIfStill(const std::string& name, const LoopBinding& was);

enum class UnlockStatus {
  Unlocked,         // the volume is open at mappedNode
  RefusedPassword,  // no key slot opens with the passphrase
  NotEncrypted,     // no LUKS header on the device
  NoSuchDevice,
  Failed,           // the header opens, the mapping cannot be made (no device mapper, ...)
};
struct UnlockResult {
  UnlockStatus status = UnlockStatus::Failed;
  std::string mappedNode;  // "/dev/mapper/halvo-unlock-loop3"
  std::string why;
};

// Opens the LUKS container on the device `id` names with `passphrase`. The passphrase is
// only handed to libcryptsetup: never copied, logged or stored. An already open mapping of
// the same device is answered as unlocked.
UnlockResult unlockEncryptedVolume(const std::string& id, std::string_view passphrase);

}  // namespace ha
