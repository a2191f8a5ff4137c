#pragma once
// Removing the sockets and named pipes (FIFOs) inside a folder tree: nothing else the tree
// holds is touched. The walk goes by descriptors and never follows a symbolic link, the
// given path included, so it cannot leave the tree; each entry is checked again on its
// folder's descriptor right before it is unlinked there, so an entry swapped for anything
// else meanwhile (a link to an outside socket) is left alone.
#include <cstdint>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class SocketSweep {
 public:
  virtual ~SocketSweep() = default;
  // The number of sockets and FIFOs removed beneath the folder at `path`. A folder beneath
  // that cannot be opened and an entry that cannot be removed are passed over. Fails (a
  // Darwin errno) only when `path` cannot be opened as a folder: 20 (ENOTDIR) for anything
  // else, 62 (ELOOP) for a symbolic link.
  virtual Result<uint32_t> removeSocketsAndPipes(const std::string& path) = 0;
};

}  // namespace ha::macfs
