#pragma once
// A block device found by any of the names a disk is asked for by: its file system's UUID
// (any case), its /dev node, or the kernel's name ("sda2", "loop0p1", "dm-0"). What is told
// about it comes from sysfs (SystemPath::SysClassBlock), libblkid (reading the device, so
// root for most disks) and the mount table (libmount).
#include <sys/types.h>

#include <optional>
#include <string>

namespace ha {

struct DiskIdentity {
  std::string name;       // "loop0p1": the kernel's name
  std::string node;       // "/dev/loop0p1"
  dev_t device = 0;       // its device number
  bool wholeDisk = false; // neither a partition nor a mapping over another device
  // The whole disk that holds it: a partition's disk; for a device-mapper device, the
  // whole disk beneath its (first) underlying device; a whole disk itself.
  std::string parentWholeDisk;
  std::optional<std::string> mountPoint;  // its first mount, preferring one of the file system's root
  std::optional<std::string> fsType, uuid, label;
  std::optional<std::string> partitionTable;  // a whole disk's table type as libblkid names it: "gpt", "dos"
};

// The kernel's name of the block device `id` stands for, none when there is none: a /dev
// node (links followed) must be a block device; a bare name must be one sysfs knows; any
// other text is taken for a file-system UUID, compared without regard to case.
std::optional<std::string> blockDeviceNameFor(const std::string& id);

// The device with this file-system UUID (case ignored), by probing every block device.
std::optional<std::string> blockDeviceWithUUID(const std::string& uuid);

// The whole disk holding the device the kernel names `name` (sysfs only): "sda" for sda2,
// "nvme0n1" for nvme0n1p2, "loop0" for loop0p1; for a device-mapper device the whole disk
// beneath its first underlying device; a whole disk itself. None when sysfs does not know it.
std::optional<std::string> parentWholeDiskOf(const std::string& name);

// Everything above about the device `id` names; none when it names no block device.
std::optional<DiskIdentity> diskIdentity(const std::string& id);

}  // namespace ha
