#pragma once
// This process's own entry of /proc (/proc/self, /proc/thread-self, /proc/<its pid or one of
// its threads' ids>) holds its descriptors, and through /proc/self/fd/N every folder the
// agent holds for any session, its memory and its environment. A client's path may never
// reach it: such a path is refused before any operation looks it up. The agent's own paths
// of held folders (held_folders.h) are made inside the process and never pass this check.
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace ha::macfs {

// Whether the client's `path` reaches this process's own /proc entry: named so, by another
// spelling ("//proc/./self"), through a link (a user's link to /proc/self included), or
// through one of its descriptors' links on the way. Where the path is not there (yet),
// the part of it that is counts.
bool reachesOwnProcessEntry(std::string_view path);

// A folder a client's path names, opened to be held, with that same check made by the look-up
// that opens it (no descriptor's link is followed on the way), so that what is held is what
// was checked and the path is walked once. The folder is `path` itself (Path), or the folder
// of the item `path` names (ItsItem), that item checked too where it could lead elsewhere
// (on /proc, or ".."). `reaches`: the path
// reaches this process's own entry, and nothing is opened; else `fd`, or -1 with `error`
// (an errno) where the folder cannot be opened. A path that names no item in a folder ("/",
// "") has no folder of its item: `namesNoItem`, nothing opened, the whole path checked.
struct ClientFolderOpen {
  UniqueFd fd;
  bool reaches = false;
  int error = 0;
  bool namesNoItem = false;
};
enum class ClientFolderOf { Path, ItsItem };
ClientFolderOpen openClientFolder(const std::string& path, ClientFolderOf which);

}  // namespace ha::macfs
