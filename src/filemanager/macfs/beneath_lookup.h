#pragma once
// Looking up folders strictly beneath a folder descriptor, for code that deletes or writes
// on behalf of others as root: no "..", no absolute path, no symbolic link on the way can
// lead outside it.
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace ha::macfs {

// The folder `relative` beneath `root` (a descriptor of a folder), opened O_PATH. Invalid,
// with the errno in *error (EXDEV, ELOOP: the path would leave `root` or cross a link;
// ENOENT, ENOTDIR: not there), when it cannot be reached that way.
UniqueFd openFolderBeneath(int root, const std::string& relative, int* error);

// The mount an open item lies on (its device number where the kernel cannot tell).
uint64_t mountOf(int fd);

}  // namespace ha::macfs
