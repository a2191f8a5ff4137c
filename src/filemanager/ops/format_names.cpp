/*
 * Turns a file-system type name and subtype into a display name. A lookup tries the cache, then
 * the personality source, then the fixed fall-back names, and stores the answer whichever of the
 * two gave it. The functions at the end work on one shared object, so the lock they expose is the
 * mutex its lookups take.
 */
#include "filemanager/ops/format_names.h"

#include <strings.h>

#include <array>
#include <utility>

#include "platform/bundle.h"

namespace ha::ops {
namespace {

// Order matters: the last entry also answers for subtypes not listed, so subtype 7 gives "Mac OS
// Standard". A new entry belongs before it unless it is to become that default.
constexpr FormatPersonality kHfs[] = {
    {0, "Mac OS Extended"},
    {1, "Mac OS Extended (Journaled)"},
    {2, "Mac OS Extended (Case-sensitive)"},
    {3, "Mac OS Extended (Case-sensitive, Journaled)"},
    {128, "Mac OS Standard"},
};
constexpr FormatPersonality kFat[] = {{0, "MS-DOS (FAT12)"}, {1, "MS-DOS (FAT16)"}, {2, "MS-DOS (FAT32)"}};
constexpr FormatPersonality kExt2[] = {{0, "Linux Extended 2"}};
constexpr FormatPersonality kExt3[] = {{0, "Linux Extended 3 (Journaled)"}};
constexpr FormatPersonality kExt4[] = {{0, "Linux Extended 4 (Journaled)"}};
constexpr FormatPersonality kXfs[] = {{0, "XFS (Journaled)"}};
constexpr FormatPersonality kBtrfs[] = {{0, "Btrfs"}};
constexpr FormatPersonality kExfat[] = {{0, "ExFAT"}};
constexpr FormatPersonality kNtfs[] = {{0, "Windows NT File System (NTFS)"}};
constexpr FormatPersonality kIso[] = {{0, "ISO 9660"}};
constexpr FormatPersonality kUdf[] = {{0, "Universal Disk Format (UDF)"}};
constexpr FormatPersonality kNfs[] = {{0, "NFS"}};
constexpr FormatPersonality kSmb[] = {{0, "Windows Sharing (SMB/CIFS)"}};
constexpr FormatPersonality kTmpfs[] = {{0, "Memory (tmpfs)"}};
constexpr FormatPersonality kFuse[] = {{0, "FUSE"}};

// Owns nothing: both members view static storage, so spans handed out stay valid for the whole
// process.
struct TypeEntry {
  std::string_view type;
  std::span<const FormatPersonality> personalities;
};
// Type names exactly as statfs, /proc/self/mounts and the probes give them.
constexpr TypeEntry kTypes[] = {
    {"hfs", kHfs},       {"hfsplus", kHfs},   {"msdos", kFat},  {"vfat", kFat},    {"ext2", kExt2},
    {"ext3", kExt3},     {"ext4", kExt4},     {"xfs", kXfs},    {"btrfs", kBtrfs}, {"exfat", kExfat},
    {"ntfs", kNtfs},     {"ntfs3", kNtfs},    {"iso9660", kIso}, {"udf", kUdf},    {"nfs", kNfs},
    {"nfs4", kNfs},      {"cifs", kSmb},      {"smb3", kSmb},   {"tmpfs", kTmpfs}, {"fuseblk", kFuse},
};

// The views need not end in NUL, so the size bounds the comparison; equal sizes also keep "ftp"
// from matching "ftps".
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Case counts here, unlike in the fall-back: "msdos" with subtype 1 becomes "MS-DOS (FAT16)", but
// "MSDOS" misses and ends as "MS-DOS File System".
std::optional<std::span<const FormatPersonality>> builtInPersonalities(std::string_view type) {
  for (const TypeEntry& e : kTypes)
    if (e.type == type) return e.personalities;
  return std::nullopt;
}

std::string fallbackFormatName(std::string_view type, std::string_view unknownWord) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"afpfs", "AppleShare"},
      {"ftp", "FTP"},
      {"msdos", "MS-DOS File System"},
      {"webdav", "WebDAV"},
      {"smbfs", "Windows Sharing (SMB/CIFS)"},
  };
  for (const auto& [name, text] : kFixed)
    if (sameIgnoringCase(type, name)) return std::string(text);
  // Keeps the caller's spelling of the type.
  return std::string(unknownWord) + " (" + std::string(type) + ")";
}

FormatNames::FormatNames(PersonalitySource source, std::string unknownWord)
    : source_(std::move(source)), unknownWord_(std::move(unknownWord)) {}

std::optional<std::string> FormatNames::nameFor(const std::optional<std::string_view>& type, int16_t subtype,
                                                bool localized) {
  if (!type) return std::nullopt;
  std::lock_guard guard(lock_);
  // The key owns a copy of the type, since it may outlive the caller's view in the cache.
  Key key{localized, std::string(*type), subtype};
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  std::string name;
  // Runs with the lock held, so a slow source holds up lookups on other threads.
  auto personalities = source_(*type);
  if (personalities && !personalities->empty()) {
    // Starts from the default; the first matching subtype replaces it.
    const FormatPersonality* chosen = &personalities->back();
    for (const FormatPersonality& p : *personalities) {
      if (p.subtype == subtype) {
        chosen = &p;
        break;
      }
    }
    name = std::string(chosen->name);
  }
  // Covers a type without an entry, an empty list and a personality whose name is empty.
  if (name.empty()) name = fallbackFormatName(*type, unknownWord_);
  cache_.emplace(std::move(key), name);
  return name;
}

FormatNames& sharedFormatNames() {
  // Initialized once even when threads race; the word for "Unknown" is fixed at that moment.
  static FormatNames* names = new FormatNames(builtInPersonalities, Bundle::main().localizedString("Unknown"));
  return *names;
}

std::optional<std::string> FSCopyFormatNameForFSType(const std::optional<std::string_view>& type, int16_t subtype,
                                                     bool localized) {
  return sharedFormatNames().nameFor(type, subtype, localized);
}

// Needs a matching unlock on the same thread; until then lookups on other threads wait.
void FSFormatNameThreadLock() { sharedFormatNames().lock().lock(); }
void FSFormatNameThreadUnLock() { sharedFormatNames().lock().unlock(); }

}  // namespace ha::ops
