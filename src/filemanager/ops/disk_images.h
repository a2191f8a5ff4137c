#pragma once
// Attaching a disk image file: the image tool (system path ImageTool, halvo-imagetool) runs
// with "attach [-stdinpass] -plist IMAGE [further arguments]"; a non-empty password goes to
// its standard input, never on its command line. The answer is the mount point of the first
// entity of the tool's "system-entities" that has one.
//
// Writes no audit lines and does not clear the last error: a non-zero exit status leaves
// that status, an answer without a mount point (or one that is no property list) 8, a tool
// that cannot start -1; success 0. A relative image path is made absolute, so that it can
// never be read as an option.
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// `arguments`: an array of strings, or null.
Outcome<std::optional<std::string>> mountDMGAtPath(VLFileManager& fm, macfs::Store& store,
                                                   const std::optional<std::string>& image,
                                                   const std::optional<std::string>& password, const Value& arguments);

}  // namespace ha::ops
