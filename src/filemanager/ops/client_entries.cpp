#include "filemanager/ops/client_entries.h"

#include <utility>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {

std::optional<ClientEntry> holdClientEntry(macfs::Store& store, const std::string& path) {
  const std::string item = macfs::itemPath(path);
  const std::string leaf = macfs::splitPath(item).leaf;
  const bool namesAnItem = macfs::isSingleName(leaf);
  auto held = store.holdClientFolder(item, namesAnItem ? macfs::ClientFolderOf::ItsItem : macfs::ClientFolderOf::Path);
  if (!held && held.error() == kParamErr) return std::nullopt;
  ClientEntry entry;
  if (!held) {
    entry.error = held.error();
    return entry;
  }
  entry.folder = std::move(held.value());
  // itemPath only drops the end of the path: what it dropped goes back on the name.
  entry.name = namesAnItem ? leaf + path.substr(item.size()) : ".";
  return entry;
}

}  // namespace ha::ops
