#pragma once
// The folders a walk has stepped down through, from its top to where it is now, with only a
// fixed number of them open whatever the depth: a tree thousands of folders deep is walked
// with a few dozen descriptors, so that it neither runs out of them nor takes those that
// other sessions and the listener need.
//
// A folder closed to keep that number is opened again when the walk comes back up to it:
// from the nearest folder above it that is still open, by the names the walk went down by,
// never through a link (and never onto another mount when the walk stays on its own), and
// only if it is still the very folder the walk left (same device and inode). A folder that
// has been renamed out of the way meanwhile is therefore not reached again: the walk fails
// there with ENOENT rather than going on somewhere else.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace ha::macfs {

class FolderTrail {
 public:
  enum class Mounts { Cross, Stay };
  // Folders kept open beneath the top (the top itself always stays open).
  static constexpr size_t kOpenWindow = 16;

  // `top`: the folder the walk starts in (any descriptor that *at calls accept, O_PATH too).
  FolderTrail(UniqueFd top, Mounts mounts);

  // How many folders the walk has entered beneath the top.
  size_t depth() const { return levels_.size() - 1; }
  // The folder the walk is in now, opened again when it was closed; -1 with errno set when it
  // cannot be (no longer there, no longer the same folder: ENOENT).
  int current() { return at(depth()); }
  // The folder `level` levels beneath the top on the way to the current one (0: the top), the
  // same way; only the last kOpenWindow levels can be opened again (EINVAL for one above).
  int at(size_t level);
  // Steps down into the entry `name` of the current folder, which the caller opened as `folder`
  // (with the checks its walk needs). False, with errno set, when it cannot be looked at.
  // `mounts` tells whether the step may have crossed onto another mount, for its reopening.
  bool enter(const std::string& name, UniqueFd folder) { return enter(name, std::move(folder), mounts_); }
  bool enter(const std::string& name, UniqueFd folder, Mounts mounts);
  // Steps back up to the folder holding the current one.
  void leave();
  // The name the walk entered the current folder by.
  const std::string& currentName() const { return levels_.back().name; }

 private:
  struct Level {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd fd;
    Mounts mounts = Mounts::Stay;  // of the step from the level above
  };
  bool reopenWindow();
  UniqueFd openBelow(int from, size_t first, size_t last);

  const Mounts mounts_;
  std::vector<Level> levels_;
  size_t open_ = 0;  // open levels beneath the top
};

}  // namespace ha::macfs
