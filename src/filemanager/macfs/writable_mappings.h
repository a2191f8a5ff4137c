#pragma once
// Files that some process has mapped shared and writable: a write through such a mapping is
// told by the kernel only when the file is closed and unmapped, so until then the history
// treats the file as changed.
#include <cstdint>
#include <string>
#include <vector>

namespace ha::macfs {

// The handles (type, then bytes, as the change journal keeps them) of the files mapped shared
// and writable now by any process, on the file system whose fanotify events carry `fsid`.
std::vector<std::string> filesMappedForWriting(uint64_t fsid);

}  // namespace ha::macfs
