#pragma once
// Small file-system helpers shared by the platform layers and the agent.
#include <sys/types.h>

#include <optional>
#include <string>

namespace ha {

// Makes `folder` and its missing parents (parents 0755, the folder itself `mode`). An
// existing folder that we own is set to `mode` when `enforceMode`. False, with the reason
// in *error, when it cannot be made or is not a folder.
[[nodiscard]] bool makeFolderPath(const std::string& folder, mode_t mode, bool enforceMode,
                                  std::string* error = nullptr);

// Makes `folder` (0700, parents 0755) if missing and removes everything in it: a private
// scratch folder that starts empty. False, with the reason in *error, when it cannot be
// made, is not a folder, or belongs to another user.
[[nodiscard]] bool makeEmptyPrivateFolder(const std::string& folder, std::string* error = nullptr);

// Modification time in seconds since 1970 (with the fraction), or nothing when the item
// cannot be looked at.
std::optional<double> modificationTime(const std::string& path);

bool isExistingFolder(const std::string& path);

// The whole of `name` in `folder` (a descriptor, or AT_FDCWD for a path), opened without
// following a link and without waiting on a FIFO. Nothing when it is a link, not a regular
// file or longer than `maxBytes`; nothing with the reason in *why when it cannot be read.
std::optional<std::string> readSmallRegularFile(int folder, const char* name, size_t maxBytes, std::string* why);

}  // namespace ha
