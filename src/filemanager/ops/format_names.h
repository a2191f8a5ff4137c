#pragma once
// Human-readable names of file-system formats ("MS-DOS (FAT32)", "Mac OS Extended
// (Journaled)") by type name and subtype, as the volume descriptions show them.
//
// The names come from a table of personalities per type: this machine's Linux file-system
// types, and the types the boot-block probes (macfs/volume_probes.h) report ("hfs", "msdos")
// with their subtypes. A type without an entry falls back by its name, compared without
// regard to case: afpfs, ftp, msdos, webdav and smbfs have fixed names, any other is
// "Unknown (type)". Names are cached for the life of the process under a key of (localized
// flag, type, subtype) kept as three fields, so that no two lookups can share a key.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "filemanager/macfs/store.h"

namespace ha::ops {

// One personality of a file-system type: its subtype and its name.
struct FormatPersonality {
  int16_t subtype;
  std::string_view name;
};

// The personalities of a type in their order; none for a type without an entry.
using PersonalitySource = std::function<std::optional<std::span<const FormatPersonality>>(std::string_view type)>;

// The built-in table.
std::optional<std::span<const FormatPersonality>> builtInPersonalities(std::string_view type);

// The name of a type without personalities.
std::string fallbackFormatName(std::string_view type, std::string_view unknownWord);

class FormatNames {
 public:
  explicit FormatNames(PersonalitySource source = builtInPersonalities, std::string unknownWord = "Unknown");

  // The name of the personality whose subtype matches (the type's last one when none does),
  // or the fall-back name. Nothing only for no type at all. Localized and plain names are
  // the same here (the table has one language), but are cached apart.
  std::optional<std::string> nameFor(const std::optional<std::string_view>& type, int16_t subtype, bool localized);

  // The lock callers hold around a lookup; recursive, so a lookup under it is fine.
  std::recursive_mutex& lock() { return lock_; }

 private:
  using Key = std::tuple<bool, std::string, int16_t>;
  PersonalitySource source_;
  std::string unknownWord_;
  std::recursive_mutex lock_;  // recursive: a caller may hold it (lock()) around a lookup, which takes it too
  std::map<Key, std::string, std::less<>> cache_;
};

// The process-wide format names, made on first use and never freed (the built-in table, and
// the main bundle's word for "Unknown").
FormatNames& sharedFormatNames();

// The process-wide lookup and its lock.
std::optional<std::string> FSCopyFormatNameForFSType(const std::optional<std::string_view>& type, int16_t subtype,
                                                     bool localized);
void FSFormatNameThreadLock();
void FSFormatNameThreadUnLock();

}  // namespace ha::ops
