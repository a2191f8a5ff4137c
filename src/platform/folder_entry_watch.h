#pragma once
// Tells when one entry of a folder changes: created, replaced by a rename, rewritten or
// removed. The watch is on the folder, not on the file, because a file that is replaced
// whole takes its watch with it. A folder that does not exist (yet) cannot be watched:
// arm() fails, and callers call it again later (the monitor does on every heartbeat).
#include <string>

#include "base/unique_fd.h"

namespace ha {

class FolderEntryWatch {
 public:
  FolderEntryWatch(std::string folder, std::string name);
  FolderEntryWatch(const FolderEntryWatch&) = delete;
  FolderEntryWatch& operator=(const FolderEntryWatch&) = delete;

  // Watches the folder unless it is watched already. True when it is watched now.
  bool arm();
  bool armed() const { return watch_ >= 0; }

  // Readable when events are pending (non-blocking; -1 when inotify is unavailable).
  int fd() const { return fd_.get(); }
  // Reads the pending events. True when one concerns the entry, or when the folder itself
  // went away (the watch is then disarmed: arm() again once it is back).
  bool consume();

 private:
  std::string folder_;
  std::string name_;
  UniqueFd fd_;
  int watch_ = -1;
};

}  // namespace ha
