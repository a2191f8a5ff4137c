#pragma once
// Looking up items strictly beneath a folder descriptor, for code that deletes, or repairs
// before deleting, on behalf of others as root: no "..", no absolute path, no symbolic link
// on the way and no other mount can lead outside the folder's tree. Every walk that removes
// (the removal and its repairs, the background delete, the cleanup tool) steps from a
// folder to its entries through these, so that one rule holds for all of them.
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace ha::macfs {

// The folder `relative` beneath `root` (a descriptor of a folder) on root's own mount,
// opened O_PATH. Invalid, with the errno in *error (EXDEV: the path would leave `root` or
// its mount; ELOOP: it crosses a link; ENOENT, ENOTDIR: not there), when it cannot be
// reached that way.
UniqueFd openFolderBeneath(int root, const std::string& relative, int* error);

// The folder entry `name` of the open folder `folder`, opened O_RDONLY for a walk that
// removes: never through a link (ELOOP or ENOTDIR for a link, ENOTDIR for anything else
// that is no folder) and never onto another mount (EXDEV for a mount point).
UniqueFd openFolderEntryToRemove(int folder, const char* name);

// Whether the entry `name` of the open folder `folder` is the mount point of another mount
// (a folder or a file mounted there). False when it cannot be looked at.
bool isMountPointEntry(int folder, const char* name);

// The folder at the absolute `path`, opened O_RDONLY, where no symbolic link (nor a
// /proc magic link) is on the way: invalid, with errno set (ELOOP for a link), otherwise.
UniqueFd openFolderWithoutLinks(const std::string& path);

// The mount an open item lies on (its device number where the kernel cannot tell).
uint64_t mountOf(int fd);

}  // namespace ha::macfs
