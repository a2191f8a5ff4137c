#pragma once
// AssertFileSize: keeps only the last `size` bytes of a file (a log kept short), through
// the fork calls: the tail is copied to the front in pieces of 256 KiB, then the fork is cut.
#include <cstdint>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// 0 when the file is at most `size` bytes or was cut to them; else the failing call's code.
Outcome<int16_t> AssertFileSize(VLFileManager& fm, macfs::Store& store, const std::string& path, uint64_t size);

}  // namespace ha::ops
