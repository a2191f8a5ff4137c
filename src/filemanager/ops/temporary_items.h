#pragma once
// Temporary files and folders of the file manager. They live in the agent's own folder
// (SystemPath::TemporaryItemsDir: root's, 0700, emptied when the agent starts), never under
// a free name in a shared temporary folder where another user could take or plant it.
// Names follow "hs.vlfm.temp.dir.XXXXXXX" and "hs.vlfm.temp.file.XXXXXXX" (with a leading
// dot for the invisible forms), the seven X random letters and digits.
//
// Each leaves the code of what it met (0 once it has a path; for the invisible items, that
// of their flag call). The commands that run them hand no code on but that flag call's
// (frontend/last_error_rule.h), and they write no audit lines.
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

std::string temporaryItemsFolder();

// makeTempDirectory: a new folder only its owner may enter; its path, or nothing with the
// code of the failed creation (17 once every name tried was taken).
Outcome<std::optional<std::string>> makeTempDirectory(VLFileManager& fm, macfs::Store& store);
// makeInvisibleTempDirectory: the same from the dotted name, then the hidden flag (0x8000)
// set on it; leaves the code of that flag call.
Outcome<std::optional<std::string>> makeInvisibleTempDirectory(VLFileManager& fm, macfs::Store& store);
// makeTempFile: a path where nothing exists now; nothing is created. Nothing, with the code
// of a look-up that failed otherwise than "not there" (or 17), when no name is free.
Outcome<std::optional<std::string>> makeTempFile(VLFileManager& fm, macfs::Store& store);
// makeInvisibleTempFile: the same from the dotted name, then the hidden flag asked for on
// it; as nothing exists there yet, that call fails with 2 and leaves its code.
Outcome<std::optional<std::string>> makeInvisibleTempFile(VLFileManager& fm, macfs::Store& store);

}  // namespace ha::ops
