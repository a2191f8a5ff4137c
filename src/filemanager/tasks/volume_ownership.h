#pragma once
// Whether permissions are honoured on a volume: the volume carries a 64-bit UUID in the last
// 8 bytes of its root folder's Finder info (big-endian, high word first), and the volume
// status database (volume_status_db.h) records per UUID whether permissions are used.
// Adopting a volume records it with permissions on and remounts it; disowning records them
// off and remounts it (what Linux can do of either: UpdateMountStatus). Nothing in the agent calls these yet; they
// need root. Answers are 0 or a Darwin errno unless said otherwise.
#include <cstdint>
#include <string>

#include "filemanager/macfs/store.h"
#include "filemanager/tasks/volume_status_db.h"

namespace ha::tasks {

// The volume's UUID; with `generate` and no valid one there, a new one written to the volume.
int GetVolumeUUID(macfs::Store& store, const std::string& volumePath, VolumeUUID* uuid, bool generate);
int SetVolumeUUID(macfs::Store& store, const std::string& volumePath, VolumeUUID uuid);
// A UUID with both words non-zero: the first 8 bytes of a SHA-1 over the processor clock,
// the boot time, the host ID, the host name, the kernel's release and version, the load
// averages, the memory totals and the current time as text.
int GenerateVolumeUUID(VolumeUUID* uuid);

// 1 when the volume's record exists with permissions on, else 0.
int GetVolumeStatus(macfs::Store& store, const std::string& volumePath);
int AdoptVolume(macfs::Store& store, const std::string& volumePath);
int DisownVolume(macfs::Store& store, const std::string& volumePath);
// Deletes the volume's record, remounts it with "noperm" and writes a zero UUID.
int ClearVolumeUUID(macfs::Store& store, const std::string& volumePath);
// Adopts every mounted HFS volume (on Linux, type "hfsplus").
int AdoptAllLocalVolumes(macfs::Store& store);

// The program that remounts (mount(8)); tests point it at a stub.
inline constexpr const char* kMountProgram = "/bin/mount";
// Remounts the volume with its nosuid, nodev, noexec and read-only options: "mount -t TYPE
// -o remount,OPTIONS DEVICE MOUNTPOINT". Linux has no "perm"/"noperm" mount option: owners are
// honoured on every file system that stores them (ext4, xfs, btrfs, hfsplus) and on none that
// does not (FAT, exFAT, NTFS), so a status the file system cannot take answers ENOTSUP with
// one log line naming it, and mount is not run. mount's exit status; -1 when it died by a
// signal or could not be waited for; an errno when the volume's mount cannot be found.
int UpdateMountStatus(const std::string& volumePath, uint32_t status, const std::string& mountProgram = kMountProgram);

}  // namespace ha::tasks
