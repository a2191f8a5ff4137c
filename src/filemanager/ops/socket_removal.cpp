/*
 * Reports whether the store's sweep removed something; a nil path, a failed sweep and an empty one
 * answer NO.
 */
#include "filemanager/ops/socket_removal.h"

namespace ha::ops {

Outcome<bool> removeSocketsFromNSPath(VLFileManager&, macfs::Store& store, const std::optional<std::string>& path) {
  if (!path) return {false, LastError::code(0)};
  auto removed = store.removeSocketsAndPipes(*path);
  return {removed && *removed > 0, LastError::code(0)};
}

}  // namespace ha::ops
