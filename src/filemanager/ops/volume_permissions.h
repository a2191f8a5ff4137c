#pragma once
// Whether a volume honours file owners and permissions. Linux always does and cannot be
// told otherwise, so no tool runs: enabling answers 0 for a volume's mount point (nothing
// to do) and 1 for any other path; disabling always answers 1 (not possible). 16-bit
// answers, as the platform's tool status.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

Outcome<int32_t> enablePermissionsOnVolume(VLFileManager& fm, macfs::Store& store,
                                           const std::optional<std::string>& volume);
Outcome<int32_t> disablePermissionsOnVolume(VLFileManager& fm, macfs::Store& store,
                                            const std::optional<std::string>& volume);

}  // namespace ha::ops
