#include "filemanager/ops/client_entries.h"

#include <utility>

#include "base/errors.h"
#include "filemanager/macfs/own_process_paths.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {

std::optional<ClientEntry> holdClientEntry(macfs::Store& store, const std::string& path) {
  const std::string item = macfs::itemPath(path);
  const std::string leaf = macfs::splitPath(item).leaf;
  const bool namesAnItem = macfs::isSingleName(leaf);
  auto held = store.holdClientFolder(item, namesAnItem ? macfs::ClientFolderOf::ItsItem : macfs::ClientFolderOf::Path);
  if (!held && held.error() == kParamErr) return std::nullopt;
  // A path that goes on past its item's name ("X/.") leads through X, a link included, as the
  // dispatcher's check went: refused as it was, though the name used keeps to the held folder.
  if (macfs::goesOnPastItem(path) && macfs::reachesOwnProcessEntry(path)) return std::nullopt;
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
