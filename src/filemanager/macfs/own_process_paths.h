#pragma once
// This process's own entry of /proc (/proc/self, /proc/thread-self, /proc/<its pid or one of
// its threads' ids>) holds its descriptors, and through /proc/self/fd/N every folder the
// agent holds for any session, its memory and its environment. A client's path may never
// reach it: such a path is refused before any operation looks it up. The agent's own paths
// of held folders (held_folders.h) are made inside the process and never pass this check.
#include <string_view>

namespace ha::macfs {

// Whether the client's `path` reaches this process's own /proc entry: named so, by another
// spelling ("//proc/./self"), through a link (a user's link to /proc/self included), or
// through one of its descriptors' links on the way. Where the path is not there (yet),
// the part of it that is counts.
bool reachesOwnProcessEntry(std::string_view path);

}  // namespace ha::macfs
