#pragma once
// The platform's classic volume records, by path and by volume reference number: the
// 44-byte parameter record and the 128-byte information record, with the volume's name,
// root folder, URLs and format name. Everything comes from the volume's facts
// (platform/volume_facts.h); the builders are pure functions of them.
//
// Codes are the classic 16-bit ones: -50 no path, -35 no such volume; a failure of the
// file system is its Darwin errno coerced to the classic code, except where the records by
// path answer -1 for a path without a status, as statfs answers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "platform/volume_facts.h"

namespace ha::ops {

// Bits of vMExtendedAttributes.
inline constexpr int32_t kVolIsEjectable = 1 << 0;
inline constexpr int32_t kVolSupports2TBFiles = 1 << 4;
inline constexpr int32_t kVolSupportsLongNames = 1 << 5;
inline constexpr int32_t kVolSupportsMultiScriptNames = 1 << 6;
inline constexpr int32_t kVolSupportsSymbolicLinks = 1 << 13;
inline constexpr int32_t kVolIsAutoMounted = 1 << 14;
inline constexpr int32_t kVolSupportsExclusiveLocks = 1 << 18;
inline constexpr int32_t kVolSupportsJournaling = 1 << 19;
inline constexpr int32_t kVolNoVolumeSizes = 1 << 20;
inline constexpr int32_t kVolIsOnInternalBus = 1 << 21;
inline constexpr int32_t kVolIsCaseSensitive = 1 << 22;
inline constexpr int32_t kVolIsCasePreserving = 1 << 23;
inline constexpr int32_t kVolDoNotDisplay = 1 << 24;
inline constexpr int32_t kVolIsRemovable = 1 << 25;
inline constexpr int32_t kVolNoRootTimes = 1 << 26;
inline constexpr int32_t kVolSupportsExtendedFileSecurity = 1 << 28;
// vMServerAdr of a network volume (one mounted from a server).
inline constexpr int32_t kServerVolumeAddress = 0x7FFFFFFF;

// The platform's name of a Linux file-system type where the two differ (vfat is "msdos",
// hfsplus "hfs", cifs and smb3 "smbfs"); the type itself otherwise.
std::string platformTypeName(std::string_view linuxType);
// filesystemID and signature of a platform type name: the fixed rows, else the type's
// first two and next two letters as big-endian pairs, a missing letter 0.
std::pair<uint16_t, uint16_t> fileSystemIDAndSignature(std::string_view platformType);
// "nfs://host/export" or "smb://host/share" for a network volume; none for others.
std::optional<std::string> remountURL(const VolumeFacts& facts);
// The device name of the record: the source without "/dev/", for volumes on a device node.
std::optional<std::string> deviceNameOf(const VolumeFacts& facts);

// The parameter record of a volume; `hidden`: the path's last component is hidden.
GetVolParmsInfoBuffer volumeParmsOf(const VolumeFacts& facts, bool hidden);
// The information record; `modified`: the path's content modification time.
FSVolumeInfo volumeInfoOf(const VolumeFacts& facts, std::optional<int64_t> modifiedSeconds);

struct VolumeParmsResult {
  int16_t code = 0;
  GetVolParmsInfoBuffer parms{};
  std::optional<std::string> deviceName;  // "loop3": vMDeviceID's text
  std::optional<std::string> devicePath() const {
    return deviceName ? std::optional<std::string>("/dev/" + *deviceName) : std::nullopt;
  }
};
AuditArg auditResult(const VolumeParmsResult& r);

struct VolumeInfoResult {
  int16_t code = 0;
  FSVolumeInfo info{};
  std::optional<std::string> name;      // the volume's name (none for an unlabelled "/")
  std::optional<std::string> rootPath;  // the mount point
  std::optional<macfs::ItemRef> rootFolder;  // by number only
};
AuditArg auditResult(const VolumeInfoResult& r);

struct VolumeURLResult {
  int16_t code = 0;
  std::optional<std::string> url;
};
AuditArg auditResult(const VolumeURLResult& r);

using OptionalPath = std::optional<std::string>;

// getParms:forVolumeAtPath: and getParms:andDevicePath:forVolumeAtPath:.
Outcome<VolumeParmsResult> getParmsForVolumeAtPath(VLFileManager& fm, macfs::Store& store, const OptionalPath& path);
// getInfoForVolumeAtPath:infoBlock:name:rootFolder:.
Outcome<VolumeInfoResult> getInfoForVolumeAtPath(VLFileManager& fm, macfs::Store& store, const OptionalPath& path);
// getURLForServerVolumePath:result:: the remount URL; 65 for a volume without one.
Outcome<VolumeURLResult> getURLForServerVolumePath(VLFileManager& fm, macfs::Store& store, const OptionalPath& path);

// The mount point of the volume a reference number names; none when no volume has it.
std::optional<std::string> mountPointOfVolume(macfs::Store& store, int16_t volume);
// By number: the same records of the volume's mount point; -35 for a number naming none.
Outcome<VolumeParmsResult> getParmsForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume);
// getInfoForVolume:infoBlock:name:rootFolder:, with the root folder's reference.
Outcome<VolumeInfoResult> getInfoForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume);
// getURLForVolume:result:: "file://<mount point>/".
Outcome<VolumeURLResult> getURLForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume);
// getMountInfoSizeForVolume:: no volume here has a mount-information record, so 0, with
// the last error -50 (the volume does not support it).
Outcome<int16_t> getMountInfoSizeForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume);

// fileSystemFormatStringForNSPath:: the format name of the volume's type, under the
// format-name lock; the last error 0 unless the volume's status could not be read.
Outcome<std::optional<std::string>> fileSystemFormatStringForNSPath(VLFileManager& fm, macfs::Store& store,
                                                                    const OptionalPath& path);

}  // namespace ha::ops
