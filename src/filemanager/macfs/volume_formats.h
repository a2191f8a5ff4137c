#pragma once
// What the client's platform would report for a volume of each Linux file-system type: the
// volume-format capability bits (and which of them are known), and the mount flags.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace ha::macfs {

// The format capability bits of the client's platform.
inline constexpr uint32_t kCapPersistentObjectIDs = 0x1;
inline constexpr uint32_t kCapSymbolicLinks = 0x2;
inline constexpr uint32_t kCapHardLinks = 0x4;
inline constexpr uint32_t kCapJournal = 0x8;
inline constexpr uint32_t kCapJournalActive = 0x10;
inline constexpr uint32_t kCapSparseFiles = 0x40;
inline constexpr uint32_t kCapZeroRuns = 0x80;
inline constexpr uint32_t kCapCaseSensitive = 0x100;
inline constexpr uint32_t kCapCasePreserving = 0x200;
inline constexpr uint32_t kCapFastStatfs = 0x400;
inline constexpr uint32_t kCap2TBFileSize = 0x800;
inline constexpr uint32_t kCapHiddenFiles = 0x2000;
inline constexpr uint32_t kCapPathFromID = 0x4000;
inline constexpr uint32_t kCapDecmpfsCompression = 0x10000;  // never reported: Linux has none
inline constexpr uint32_t kCap64BitObjectIDs = 0x20000;
inline constexpr uint32_t kCapNoPermissions = 0x400000;
// Every format bit the platform defines: all of them are known for a type in the table.
inline constexpr uint32_t kCapKnownMask = 0x03FFFFFF;

// The capability word and the known mask of a type; nothing for a type not in the table.
std::optional<std::pair<uint32_t, uint32_t>> formatCapabilities(std::string_view fsType);

// The platform's mount flags.
inline constexpr uint32_t kMntReadOnly = 0x1;
inline constexpr uint32_t kMntSynchronous = 0x2;
inline constexpr uint32_t kMntNoExec = 0x4;
inline constexpr uint32_t kMntNoSuid = 0x8;
inline constexpr uint32_t kMntNoDev = 0x10;
inline constexpr uint32_t kMntLocal = 0x1000;
inline constexpr uint32_t kMntQuota = 0x2000;
inline constexpr uint32_t kMntRootFS = 0x4000;
inline constexpr uint32_t kMntJournaled = 0x800000;
inline constexpr uint32_t kMntNoATime = 0x10000000;

// The mount flags from statfs's ST_* bits, the file-system type, the mount's source and
// point and its options.
uint32_t mountFlags(unsigned long stFlags, std::string_view fsType, std::string_view source,
                    std::string_view mountPoint, std::string_view options);

}  // namespace ha::macfs
