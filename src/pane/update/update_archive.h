#pragma once
// Unpacks a downloaded update (tar, compressed or not, or zip, encrypted or not) into a
// fresh private folder, the way the other platform mounts a disk image. Only files,
// folders and symbolic links are made; no owners, no set-ID bits; an entry whose name is
// absolute or climbs with "..", or that would be written through a symbolic link, ends the
// unpacking. Archives over the limits are refused before anything is written.
#include <cstdint>
#include <optional>
#include <string>

namespace ha {

struct UpdateArchiveLimits {
  uint64_t maxEntries = 20000;
  uint64_t maxBytes = 4ull << 30;
};

struct UpdateArchiveResult {
  std::optional<std::string> folder;  // the unpacked tree; nothing on failure
  std::string error;                  // why not, for the log
  bool skippedEntries = false;        // devices, pipes or hard links were left out
};

// The folder is made (0700) inside `parentFolder`; on failure it is removed again.
UpdateArchiveResult unpackUpdateArchive(const std::string& archivePath, const std::string& parentFolder,
                                        const std::optional<std::string>& password,
                                        const UpdateArchiveLimits& limits = {});

// Removes an unpacked tree (links are removed, never followed).
void removeUnpackedUpdate(const std::string& folder);

}  // namespace ha
