#pragma once
// The names the desktop shows for items.
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct DisplayName {
  std::string text;
};
AuditArg auditResult(const DisplayName& name);

// displayNameAtPath:. The item's last path component with every ":" shown as "/" (as the
// client's desktop shows a name), and without its extension when the item's Finder info
// hides it. A path that names no item is given back as it is. Leaves 0.
Outcome<DisplayName> displayNameAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// componentsToDisplayForPath:. The display name (as above) of each folder on the way to the
// item and of the item itself, from the root ("/") for an absolute path. Nothing, with the
// Darwin errno, when the path names no item.
Outcome<std::optional<std::vector<std::string>>> componentsToDisplayForPath(VLFileManager& fm, macfs::Store& store,
                                                                            const std::string& path);

}  // namespace ha::ops
