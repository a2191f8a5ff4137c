#pragma once
// Whether two items hold the same content, as the platform compares them.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// contentsEqualAtPath:andPath:. Links are compared, never followed: two links are equal when
// their texts are. Two names of one item are equal; files when their data are; folders when
// they hold the same names (every name, whatever its encoding) and each pair of entries is
// equal, at any depth; devices when they are the same device. Items of different types
// differ. A NO leaves 0 for a difference, or the errno of the look-up or read that failed.
Outcome<bool> contentsEqualAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                  const std::string& otherPath);

}  // namespace ha::ops
