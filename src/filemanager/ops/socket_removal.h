#pragma once
// removeSocketsFromNSPath:: the sockets and named pipes inside a folder tree go, nothing
// else (macfs/socket_sweep.h walks the tree without following links).
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// YES when at least one socket or FIFO beneath the folder was removed; NO for anything
// that is no folder (a symbolic link to one included). Leaves the last error 0.
Outcome<bool> removeSocketsFromNSPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path);

}  // namespace ha::ops
