/*
 * Passes the commands for pinned temporary files to their operations and answers nil to each, so
 * the client learns the outcome from the leaves alone. Pinning and unpinning take one path; the
 * other two commands act without arguments.
 */
#include "frontend/commands/pinned_files.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/pinned_files.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

CommandReply pinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return {Value(), ops::perform(*fe.fileManager(), "pinTempFileAtNSPath:", {AuditArg::text(a.string(0))},
                                ops::pinTempFileAtNSPath, a.string(0))
                       .leaves};
}

CommandReply unpinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return {Value(), ops::perform(*fe.fileManager(), "unpinTempFileAtNSPath:", {AuditArg::text(a.string(0))},
                                ops::unpinTempFileAtNSPath, a.string(0))
                       .leaves};
}

// Deleting and clearing are separate operations with separate audit names; keep each handler
// paired with its own.
CommandReply deleteAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs&) {
  return {Value(),
          ops::perform(*fe.fileManager(), "deleteAllPinnedTempFiles", {}, ops::deleteAllPinnedTempFiles).leaves};
}

// Takes no path, hence the empty audit list.
CommandReply clearAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs&) {
  return {Value(), ops::perform(*fe.fileManager(), "clearAllPinnedTempFiles", {}, ops::clearAllPinnedTempFiles).leaves};
}

}  // namespace ha::cmd
