#include "filemanager/ops/volume_permissions.h"

namespace ha::ops {
namespace {

constexpr int32_t kNotPossible = 1;

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Outcome<int32_t> enablePermissionsOnVolume(VLFileManager&, macfs::Store& store,
                                           const std::optional<std::string>& volume) {
  if (!volume || volume->empty()) return {kNotPossible, LastError::code(0)};
  const std::string path = withoutTrailingSlashes(*volume);
  auto mounted = store.volumeContaining(path);
  const bool mountPoint = mounted && mounted->mountPoint == path;
  return {mountPoint ? 0 : kNotPossible, LastError::code(0)};
}

Outcome<int32_t> disablePermissionsOnVolume(VLFileManager&, macfs::Store&, const std::optional<std::string>&) {
  return {kNotPossible, LastError::code(0)};
}

}  // namespace ha::ops
