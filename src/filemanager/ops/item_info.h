#pragma once
// Item information by path, as the client's desktop shows items: file URLs and kinds.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// urlFromPath:. The "file://" URL of the path (relative paths from the working folder),
// with a trailing "/" for a folder and percent escapes for bytes a URL path cannot hold.
// A nil path leaves -50 and gives nothing. Writes no audit lines.
Outcome<std::optional<std::string>> urlFromPath(VLFileManager& fm, macfs::Store& store,
                                                const std::optional<std::string>& path);

struct KindResult {
  int16_t code = 0;
  std::optional<std::string> kind;
};
AuditArg auditResult(const KindResult& r);
// documentKindStringAtPath:result:. The desktop's kind text of the item (macfs/item_kinds.h).
// A nil path leaves -50; an item that cannot be looked at leaves the classic form of its
// errno (-43 for a missing one).
Outcome<KindResult> documentKindStringAtPath(VLFileManager& fm, macfs::Store& store,
                                             const std::optional<std::string>& path);

}  // namespace ha::ops
