#include "filemanager/ops/display_names.h"

#include <algorithm>

#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/item_attributes.h"

namespace ha::ops {

AuditArg auditResult(const DisplayName& name) { return AuditArg::text(name.text); }

Outcome<DisplayName> displayNameAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto m = store.metadata(macfs::Item::atPath(path), macfs::LinkMode::Link);
  if (!m) return {{path}, LastError::code(0)};
  std::string name = macfs::splitPath(path).leaf;
  if (name.empty()) name = path;  // the root
  if (extensionHidden(*m)) name = std::string(macfs::nameWithoutExtension(name));
  std::replace(name.begin(), name.end(), ':', '/');
  return {{name}, LastError::code(0)};
}

}  // namespace ha::ops
