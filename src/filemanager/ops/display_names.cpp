/*
 * Turns paths into the names a desktop shows, using an item's metadata to tell whether its
 * extension is hidden. For a whole path it grows a prefix one component at a time and asks
 * displayNameAtPath about each.
 */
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
  // The extension is cut before the colons are replaced: "a:b.txt" becomes "a:b", then "a/b".
  if (extensionHidden(*m)) name = std::string(macfs::nameWithoutExtension(name));
  std::replace(name.begin(), name.end(), ':', '/');
  return {{name}, LastError::code(0)};
}

Outcome<std::optional<std::vector<std::string>>> componentsToDisplayForPath(VLFileManager& fm, macfs::Store& store,
                                                                            const std::string& path) {
  // A missing item must be caught here, because displayNameAtPath answers one with its path and
  // code 0.
  if (auto status = store.itemStatus(path); !status) return {std::nullopt, LastError::code(status.error())};
  std::vector<std::string> components;
  std::string prefix;
  if (path.front() == '/') {
    prefix = "/";
    components.push_back(displayNameAtPath(fm, store, prefix).value.text);
  }
  for (size_t start = 0; start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    // Repeated or trailing slashes give empty pieces, which are skipped: "/a//b/" yields the root,
    // "a" and "b".
    if (end > start) {
      prefix = macfs::joinPath(prefix, path.substr(start, end - start));
      components.push_back(displayNameAtPath(fm, store, prefix).value.text);
    }
    start = end + 1;
  }
  return {std::move(components), LastError::code(0)};
}

}  // namespace ha::ops
