#pragma once
// The entry a client's path names, reached through its folder held as the path is checked
// (macfs::HeldFolders::holdClientFolder): an operation that makes or links that one entry
// then works in the folder that was checked, and a user who swaps a folder of the path for a
// link to the agent's own /proc entry meanwhile leads it nowhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

struct ClientEntry {
  std::unique_ptr<macfs::HeldFolder> folder;  // none where `error`
  // The entry as the path names it in the folder: its final "/" (or "/.") kept, so that a
  // call on it answers as one on the whole path did; "." where the path names no item in a
  // folder ("/", "..": the folder is then the one the path names).
  std::string name;
  int32_t error = 0;  // the Darwin errno of a folder that could not be held

  // The path of the entry through the held folder (store calls resolve it by descriptor).
  std::string path() const { return folder->entryPath(name); }
};

// The entry of `path`, or none where the path reaches the agent's own entry of /proc: the
// command is then refused as the dispatcher refuses such a path (required_arguments.h).
std::optional<ClientEntry> holdClientEntry(macfs::Store& store, const std::string& path);

}  // namespace ha::ops
