#pragma once
// Paths as the client's platform spells them: normalising, resolving symbolic links, and
// telling whether two paths name one item.
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {


// standardizePath: by the platform's path rules, on the text alone: a leading "~" or
// "~user" becomes that home folder (an unknown user stays as written), "//" and "/./"
// become "/", ".." removes the component before it in absolute paths, and a final "/" is
// dropped. Linux has no "/private" aliases, so a "/private..." path is kept as given.
// Leaves 0.
Outcome<std::optional<std::string>> standardizePath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// resolveSymlinksInNSPath: the absolute path with every symbolic link along it replaced by
// what it points to, and ".." taken as the parent of the folder really reached. The part
// from the first component that does not exist on is kept as written. A relative path is
// only standardised. Nothing, leaving the Darwin errno, when a look-up fails otherwise or
// more than 32 links are met (62, ELOOP). Leaves 0 on success.
Outcome<std::optional<std::string>> resolveSymlinksInNSPath(VLFileManager& fm, macfs::Store& store,
                                                            const std::string& path);

// path:isEqualToPath: whether both paths name the same item (a final link itself, not
// what it points to): same volume and same file number. NO when either cannot be looked
// at, leaving the code of the first look-up that failed (else 0).
Outcome<bool> pathIsEqualToPath(VLFileManager& fm, macfs::Store& store, const std::string& a, const std::string& b);

// The firmlinks of the system volume: Linux has none.
inline std::vector<std::string> knownFirmlinks() { return {}; }

}  // namespace ha::ops
