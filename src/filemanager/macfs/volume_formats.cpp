/*
 * Maps a Linux file-system type name to capability bits, and a mount's details to the platform's
 * mount flags. Both public functions look the type up in one constant table through find. An
 * unlisted type has no capabilities but still gets mount flags, just without the journaled one. No
 * state is kept and the system is not asked.
 */
#include "filemanager/macfs/volume_formats.h"

#include <sys/statvfs.h>

namespace ha::macfs {
namespace {

constexpr uint32_t kUnix = kCapSymbolicLinks | kCapHardLinks | kCapCaseSensitive | kCapCasePreserving |
                           kCapSparseFiles | kCapFastStatfs | kCap2TBFileSize | kCapHiddenFiles;
constexpr uint32_t kDisk = kUnix | kCapPersistentObjectIDs | kCap64BitObjectIDs | kCapPathFromID;

struct Format {
  std::string_view type;
  uint32_t capabilities;
  // Read by mountFlags alone; formatCapabilities takes the journal bits from `capabilities`, so a
  // row must set both for the two answers to agree.
  bool journaled;
};

// Hidden files: the hidden flag is kept in the private attribute. Path from ID: references
// find items by handle.
constexpr Format kFormats[] = {
    {"ext4", kDisk | kCapJournal | kCapJournalActive, true},
    {"ext3", kDisk | kCapJournal | kCapJournalActive, true},
    {"ext2", kDisk, false},
    {"xfs", kDisk | kCapJournal | kCapJournalActive, true},
    {"btrfs", kDisk | kCapZeroRuns, false},
    {"tmpfs", kUnix, false},
    {"vfat", kCapCasePreserving | kCapFastStatfs | kCapNoPermissions, false},
    {"exfat", kCapCasePreserving | kCapFastStatfs | kCapSparseFiles | kCap2TBFileSize | kCapNoPermissions, false},
};

const Format* find(std::string_view type) {
  for (const auto& f : kFormats)
    if (f.type == type) return &f;
  return nullptr;
}

// Compares whole comma-separated entries, with or without a value: in "rw,quota=on" the name
// "quota" matches, while "noquota" does not.
bool hasOption(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    auto comma = options.find(',');
    auto one = options.substr(0, comma);
    if (one == name || one.substr(0, one.find('=')) == name) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> formatCapabilities(std::string_view fsType) {
  const Format* f = find(fsType);
  if (!f) return std::nullopt;
  // The full mask goes with every listed type, so a clear capability bit means known to be absent.
  return std::make_pair(f->capabilities & ~kCapDecmpfsCompression, kCapKnownMask);
}

uint32_t mountFlags(unsigned long st, std::string_view fsType, std::string_view source, std::string_view mountPoint,
                    std::string_view options) {
  uint32_t flags = 0;
  // Translated bit by bit because the numbers differ: ST_NOEXEC is 8 on Linux, kMntNoExec 4.
  if (st & ST_RDONLY) flags |= kMntReadOnly;
  if (st & ST_SYNCHRONOUS) flags |= kMntSynchronous;
  if (st & ST_NOEXEC) flags |= kMntNoExec;
  if (st & ST_NOSUID) flags |= kMntNoSuid;
  if (st & ST_NODEV) flags |= kMntNoDev;
  if (st & ST_NOATIME) flags |= kMntNoATime;
  // tmpfs is named separately because its source is no device path.
  if (source.substr(0, 5) == "/dev/" || fsType == "tmpfs") flags |= kMntLocal;
  if (hasOption(options, "usrquota") || hasOption(options, "grpquota") || hasOption(options, "quota") ||
      hasOption(options, "prjquota"))
    flags |= kMntQuota;
  if (mountPoint == "/") flags |= kMntRootFS;
  if (const Format* f = find(fsType); f && f->journaled) flags |= kMntJournaled;
  return flags;
}

}  // namespace ha::macfs
