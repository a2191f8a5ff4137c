/*
 * Builds the volume records the client asks for: abilities, sizes and dates, remount or file URLs,
 * and format names. The calls by path fetch the volume's facts from the store and pass them to
 * builders that work on those facts alone. The calls by volume number first resolve the number to
 * a mount point, and those for parameters and information then run the path form on it. Record
 * results leave through volumeRecordEnding, so the record's code and the last error agree.
 */
#include "filemanager/ops/volume_records.h"

#include <sys/statvfs.h>

#include <array>
#include <cstring>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "base/string_additions.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/volume_formats.h"
#include "filemanager/ops/format_names.h"

namespace ha::ops {
namespace {

constexpr int16_t kNoRemountURLCode = 65;
constexpr uint64_t kTwoTiB = 0x20000000000ull;

// Packs two letters with the first in the high byte; a position past the end gives 0, so "xfs" at
// 2 yields 0x7300.
uint16_t typeLetterPair(std::string_view type, size_t at) {
  auto letter = [&](size_t i) { return i < type.size() ? uint8_t(type[i]) : uint8_t(0); };
  return uint16_t(letter(at) << 8 | letter(at + 1));
}

// What the client's platform would say of the volume's abilities, from the type's
// capability row where there is one.
struct TypeAbilities {
  bool symbolicLinks = false, journaling = false, caseSensitive = false, casePreserving = false;
  bool twoTiBFiles = false, rootTimes = true, extendedSecurity = false;
};

TypeAbilities abilitiesOf(const VolumeFacts& f) {
  TypeAbilities a;
  // A capability row wins over the guess by kind below. A type with neither a row nor a network or
  // FUSE kind keeps these abilities false.
  if (auto caps = macfs::formatCapabilities(f.fsType)) {
    const uint32_t c = caps->first;
    a.symbolicLinks = c & macfs::kCapSymbolicLinks;
    a.journaling = c & macfs::kCapJournalActive;
    a.caseSensitive = c & macfs::kCapCaseSensitive;
    a.casePreserving = c & macfs::kCapCasePreserving;
    a.twoTiBFiles = c & macfs::kCap2TBFileSize;
  } else if (f.kind() == VolumeTypeKind::Network || f.kind() == VolumeTypeKind::Fuse) {
    a.symbolicLinks = a.casePreserving = a.twoTiBFiles = true;
    // The prefix test also takes "nfs4"; sshfs needs its full type name.
    a.caseSensitive = f.fsType.starts_with("nfs") || f.fsType == "fuse.sshfs";
  }
  // FAT keeps no dates on its root folder.
  a.rootTimes = f.fsType != "vfat" && f.fsType != "msdos" && f.fsType != "exfat";
  // ACLs (the agent keeps the client's text beside a POSIX ACL).
  a.extendedSecurity = f.fsType == "ext4" || f.fsType == "ext3" || f.fsType == "xfs" || f.fsType == "btrfs";
  return a;
}

// Only the last component counts: "/mnt/.a" is hidden, "/mnt/.a/b" is not.
bool volumePathHidden(const std::string& path) {
  const std::string leaf = macfs::splitPath(path).leaf;
  return !leaf.empty() && leaf[0] == '.';
}

int16_t volumeClassicCode(int darwinCode) { return int16_t(VLFileManager::coerceToCarbonErrorCode(darwinCode)); }

template <class R>
Outcome<R> volumeRecordEnding(R r) {
  // Copied out first, because the record is moved from while the result is built.
  const int16_t code = r.code;
  return {std::move(r), LastError::code(code)};
}

std::string percentEscapedPath(const std::string& path) { return percentEncoded(path, "/-._~!$&'()*+,;=:@"); }

}  // namespace

// Must run before fileSystemIDAndSignature, whose rows use these translated names: a raw "vfat"
// would miss the "msdos" row and get an ID made of its letters.
std::string platformTypeName(std::string_view t) {
  if (t == "vfat") return "msdos";
  if (t == "hfsplus") return "hfs";
  if (t == "cifs" || t == "smb3") return "smbfs";
  return std::string(t);
}

// A type without a row is identified by its first four letters: "ext4" gives 0x6578 and 0x7434. A
// row is used as it stands, even where its ID is 0, as for "hfs".
std::pair<uint16_t, uint16_t> fileSystemIDAndSignature(std::string_view type) {
  struct Row {
    std::string_view type;
    uint16_t id, signature;
  };
  static constexpr std::array<Row, 6> kRows{{{"apfs", 0x6375, 0x4244},
                                             {"afpfs", 0x6173, 0x482B},
                                             {"exfat", 0x7846, 0x4244},
                                             {"hfs", 0, 0x482B},
                                             {"msdos", 0x4953, 0x4244},
                                             {"smbfs", 0x6375, 0x4244}}};
  for (const auto& row : kRows)
    if (row.type == type) return {row.id, row.signature};
  return {typeLetterPair(type, 0), typeLetterPair(type, 2)};
}

// Builds the URL from the mount source, by file system type. Nothing comes back for a volume that
// is not a network one or a source not in the expected form; getURLForServerVolumePath reports
// that as kNoRemountURLCode.
std::optional<std::string> remountURL(const VolumeFacts& f) {
  if (f.kind() != VolumeTypeKind::Network) return std::nullopt;
  const std::string& s = f.source;
  if (f.fsType.starts_with("nfs")) {
    const size_t colon = s.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string exportPath = s.substr(colon + 1);
    if (exportPath.empty() || exportPath[0] != '/') exportPath.insert(0, "/");
    return "nfs://" + s.substr(0, colon) + percentEscapedPath(exportPath);
  }
  if (f.fsType == "cifs" || f.fsType == "smb3") {
    if (!s.starts_with("//")) return std::nullopt;
    return "smb:" + percentEscapedPath(s);
  }
  return std::nullopt;  // sshfs: no scheme the client mounts
}

std::optional<std::string> deviceNameOf(const VolumeFacts& f) {
  // 5 is the length of "/dev/", so a bare "/dev/" has no name, while "/dev/sda1" gives "sda1".
  if (!f.source.starts_with("/dev/") || f.source.size() == 5) return std::nullopt;
  return f.source.substr(5);
}

GetVolParmsInfoBuffer volumeParmsOf(const VolumeFacts& f, bool hidden) {
  const TypeAbilities a = abilitiesOf(f);
  // A volume without a block device is neither removable nor internal, and an unknown removable
  // state counts as fixed. A fixed USB disk therefore gets neither the ejectable bits nor the
  // internal bus bit.
  const bool removable = f.blockDevice && f.blockDevice->removable.value_or(false);
  const bool internal = f.blockDevice && !removable && f.blockDevice->bus != "usb";
  int32_t bits = kVolSupportsLongNames | kVolSupportsMultiScriptNames;
  if (removable) bits |= kVolIsEjectable | kVolIsRemovable;
  if (a.twoTiBFiles) bits |= kVolSupports2TBFiles;
  if (a.symbolicLinks) bits |= kVolSupportsSymbolicLinks;
  if (f.options.find("nolock") == std::string::npos) bits |= kVolSupportsExclusiveLocks;
  if (a.journaling) bits |= kVolSupportsJournaling;
  // Tells the client not to read the zero totals as a full or empty volume.
  if (f.blocks == 0) bits |= kVolNoVolumeSizes;
  if (internal) bits |= kVolIsOnInternalBus;
  if (a.caseSensitive) bits |= kVolIsCaseSensitive;
  if (a.casePreserving) bits |= kVolIsCasePreserving;
  if (hidden) bits |= kVolDoNotDisplay;
  if (!a.rootTimes) bits |= kVolNoRootTimes;
  if (a.extendedSecurity) bits |= kVolSupportsExtendedFileSecurity;

  // Zeroed first, so fields not set below reach the client as 0 rather than as stray memory.
  GetVolParmsInfoBuffer p{};
  p.vMVersion = 5;
  p.vMServerAdr = f.kind() == VolumeTypeKind::Network ? kServerVolumeAddress : 0;
  p.vMVolumeGrade = int32_t(f.ioSize);
  p.vMExtendedAttributes = bits;
  // The client cannot follow a pointer of ours: the record only says that a device name
  // exists (11301 and 132021 hand out its path), never where it lies in the agent.
  p.vMDeviceID = deviceNameOf(f) ? 1 : 0;
  p.vMMaxNameLength = f.nameMax;
  return p;
}

// A date that is not known stays zero in the record.
FSVolumeInfo volumeInfoOf(const VolumeFacts& f, std::optional<int64_t> modifiedSeconds) {
  FSVolumeInfo v{};
  if (f.createdSeconds) v.createDate = GU_UTCDateTimeFromUnixTime(*f.createdSeconds, 0);
  if (modifiedSeconds) v.modifyDate = GU_UTCDateTimeFromUnixTime(*modifiedSeconds, 0);
  // Unsigned subtraction wraps, so the result is the low 32 bits of the true difference even when
  // the counts exceed 32 bits: 0x100000005 less 3 gives 2.
  v.fileCount = uint32_t(f.files) - uint32_t(f.freeFiles);
  v.totalBytes = f.blocks * f.blockSize;
  // Free bytes come from the available blocks but freeBlocks below from the free ones, so the two
  // need not match: with 90 available and 100 free blocks of 4096, freeBytes is 368640 and
  // freeBlocks 100.
  v.freeBytes = f.availableBlocks * f.blockSize;
  v.blockSize = uint32_t(f.blockSize);
  v.totalBlocks = uint32_t(f.blocks);
  v.freeBlocks = uint32_t(f.freeBlocks);
  const auto [id, signature] = fileSystemIDAndSignature(platformTypeName(f.fsType));
  v.filesystemID = id;
  v.signature = signature;
  return v;
}

AuditArg auditResult(const VolumeParmsResult& r) {
  return AuditArg::plain(std::to_string(r.code) + (r.deviceName ? " device " + *r.deviceName : std::string()));
}
AuditArg auditResult(const VolumeInfoResult& r) {
  return AuditArg::plain(std::to_string(r.code) + (r.rootPath ? " root " + *r.rootPath : std::string()));
}
AuditArg auditResult(const VolumeURLResult& r) {
  return AuditArg::plain(std::to_string(r.code) + (r.url ? " " + *r.url : std::string()));
}

Outcome<VolumeParmsResult> getParmsForVolumeAtPath(VLFileManager&, macfs::Store& store, const OptionalPath& path) {
  VolumeParmsResult r;
  if (!path) return volumeRecordEnding(VolumeParmsResult{kParamErr});
  auto facts = store.volumeFacts(*path);
  if (!facts) return volumeRecordEnding(VolumeParmsResult{volumeClassicCode(facts.error())});
  // The hidden bit follows the path asked for, not the mount point, so two paths on one volume can
  // differ in it.
  r.parms = volumeParmsOf(*facts, volumePathHidden(*path));
  r.deviceName = deviceNameOf(*facts);
  return volumeRecordEnding(std::move(r));
}

Outcome<VolumeInfoResult> getInfoForVolumeAtPath(VLFileManager&, macfs::Store& store, const OptionalPath& path) {
  if (!path) return volumeRecordEnding(VolumeInfoResult{kParamErr});
  auto facts = store.volumeFacts(*path);
  if (!facts) return volumeRecordEnding(VolumeInfoResult{-1});  // as statfs answers
  std::optional<int64_t> modified;
  // A failed look-up is no error here: the record still goes out, with a zero modification date.
  if (auto s = store.itemStatus(*path)) modified = s->modified.seconds;
  VolumeInfoResult r;
  r.info = volumeInfoOf(*facts, modified);
  r.name = facts->volumeName();
  r.rootPath = facts->mountPoint;
  return volumeRecordEnding(std::move(r));
}

Outcome<VolumeURLResult> getURLForServerVolumePath(VLFileManager&, macfs::Store& store, const OptionalPath& path) {
  if (!path) return volumeRecordEnding(VolumeURLResult{kParamErr});
  auto facts = store.volumeFacts(*path);
  if (!facts) return volumeRecordEnding(VolumeURLResult{volumeClassicCode(facts.error())});
  auto url = remountURL(*facts);
  if (!url) return volumeRecordEnding(VolumeURLResult{kNoRemountURLCode});
  return volumeRecordEnding(VolumeURLResult{0, std::move(url)});
}

// Compares 16-bit volume numbers, and the first match wins. The second pass looks up the root of
// each btrfs mount in the store, so it runs only when the table's own device numbers gave nothing;
// a root that cannot be read is passed over.
std::optional<std::string> mountPointOfVolume(macfs::Store& store, int16_t volume) {
  const auto table = store.mountTable();
  // A device mounted in several places has several entries; asking forVolume gives the same mount
  // point whichever of them matched.
  for (const auto& e : table.entries())
    if (macfs::volumeRefNum(e.device) == volume) return table.forVolume(e.device)->mountPoint;
  // Items of a btrfs subvolume carry a device number of their own, not the mount table's.
  for (const auto& e : table.entries()) {
    if (e.fsType != "btrfs") continue;
    if (auto root = store.itemStatus(e.mountPoint); root && macfs::volumeRefNum(root->device) == volume)
      return e.mountPoint;
  }
  return std::nullopt;
}

Outcome<VolumeParmsResult> getParmsForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume) {
  auto mountPoint = mountPointOfVolume(store, volume);
  if (!mountPoint) return volumeRecordEnding(VolumeParmsResult{kNoSuchVolumeErr});
  return getParmsForVolumeAtPath(fm, store, mountPoint);
}

// Extends the path form with the root folder's reference, which that form leaves unset.
Outcome<VolumeInfoResult> getInfoForVolume(VLFileManager& fm, macfs::Store& store, int16_t volume) {
  auto mountPoint = mountPointOfVolume(store, volume);
  if (!mountPoint) return volumeRecordEnding(VolumeInfoResult{kNoSuchVolumeErr});
  // Only the record is kept; its last error is made again from the code on the way out.
  auto r = getInfoForVolumeAtPath(fm, store, mountPoint).value;
  if (r.code != 0) return volumeRecordEnding(std::move(r));
  auto root = store.referenceForPath(*mountPoint);
  // Without a root reference the record already filled is dropped, and the client gets just the
  // code.
  if (!root) return volumeRecordEnding(VolumeInfoResult{int16_t(root.error())});
  r.rootFolder = *root;
  return volumeRecordEnding(std::move(r));
}

Outcome<VolumeURLResult> getURLForVolume(VLFileManager&, macfs::Store& store, int16_t volume) {
  auto mountPoint = mountPointOfVolume(store, volume);
  if (!mountPoint) return volumeRecordEnding(VolumeURLResult{kNoSuchVolumeErr});
  std::string path = *mountPoint;
  if (path.back() != '/') path += '/';
  return volumeRecordEnding(VolumeURLResult{0, "file://" + percentEscapedPath(path)});
}

// The size is 0 either way; only the last error tells an unknown volume from a known one.
Outcome<int16_t> getMountInfoSizeForVolume(VLFileManager&, macfs::Store& store, int16_t volume) {
  if (!mountPointOfVolume(store, volume)) return {0, LastError::code(kNoSuchVolumeErr)};
  return {0, LastError::code(kParamErr)};
}

Outcome<std::optional<std::string>> fileSystemFormatStringForNSPath(VLFileManager&, macfs::Store& store,
                                                                    const OptionalPath& path) {
  if (!path) return {std::nullopt, LastError::code(kParamErr)};
  auto status = store.volumeStatus(*path);
  if (!status) return {std::nullopt, LastError::code(status.error())};
  // Taken after the volume look-up, so that other users of the shared names do not wait on it, and
  // held until the returned string is built.
  std::lock_guard lock(sharedFormatNames().lock());
  return {FSCopyFormatNameForFSType(status->fsTypeName, 0, true), LastError::code(0)};
}

}  // namespace ha::ops
