#pragma once
// Moving items to the user's trash for the client (macfs/trash.h says which trash and how).
// Codes are Cocoa file error codes, from one table: ENOENT 4, EACCES and EPERM 513, EEXIST
// 516, ENAMETOOLONG 514, ENOSPC 640, EROFS 642, anything else 512.
#include <cstdint>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The Cocoa code of a trash attempt that failed with this Darwin errno.
int32_t trashFailureCode(int darwinErrno);

// moveFilesToTrash:. Each item in order; one that is refused is tried once more with its
// user-immutable flag and ACL text lifted, which are put back wherever it ended. The first
// item that fails ends the list: NO, leaving its code. YES, leaving 0, when every item
// (none, for an empty list) reached the trash.
Outcome<bool> moveFilesToTrash(VLFileManager& fm, macfs::Store& store, const std::vector<std::string>& paths);

}  // namespace ha::ops
