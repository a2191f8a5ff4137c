#pragma once
// What lies beneath a mounted volume, in the platform's disk-description keys, read in the
// process from the mount table, sysfs and libblkid (platform/volume_facts.h,
// platform/block_device_stack.h):
//
//   "DAVolumeUUID"      the file system's UUID, upper case ("" unknown)
//   "DAVolumeKind"      the platform's name of its type ("msdos" for vfat, ...)
//   "isAPFS"            NO
//   "DAVolumeName"      the label, else the mount point's last component (absent for none)
//   "MountPoint"        the mount point
//   "DAMediaUUID"       the partition's UUID, upper case ("" for none)
//   "DADeviceModel"     the disk's model; "Disk Image" for a loop device, also beneath
//                       dm-crypt ("isDiskImage")
//   "DADeviceProtocol", "DABusName"   from the disk's bus ("" unknown)
//   "DAMediaBSDName"    the kernel's name of the device ("sda1", "loop3")
//   "isSSD"             the disk does not rotate (a loop device: the disk of its backing
//                       file), or its model says "SSD"
//   "DADeviceVendor", "isCoreStorage" NO, "isEncrypted" (dm-crypt beneath)
//   "diskImagePath", "diskImageEncrypted"   only when the path is the mount point itself
//                       and a loop device is beneath it
//
// There are no volume groups here (they are APFS's). A path that cannot be read answers an
// empty dictionary with its error; a volume with no block device behind it (tmpfs, overlay,
// FUSE, network) an empty one with 22. Clears the last error.
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct DiskInformation {
  Value dictionary;
};
AuditArg auditResult(const DiskInformation& info);

Outcome<DiskInformation> getDetailedDiskInformation(VLFileManager& fm, macfs::Store& store,
                                          const std::optional<std::string>& volume);

}  // namespace ha::ops
