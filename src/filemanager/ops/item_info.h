#pragma once
// Item information by path, as the client's desktop shows items: file URLs and kinds.
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// urlFromPath:. The "file://" URL of the path (relative paths from the working folder),
// with a trailing "/" for a folder and percent escapes for bytes a URL path cannot hold.
// A nil path leaves -50 and gives nothing. Writes no audit lines.
Outcome<std::optional<std::string>> urlFromPath(VLFileManager& fm, macfs::Store& store,
                                                const std::optional<std::string>& path);

}  // namespace ha::ops
