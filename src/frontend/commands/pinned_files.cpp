#include "frontend/commands/pinned_files.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/pinned_files.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

Value pinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  ops::perform(*fe.fileManager(), "pinTempFileAtNSPath:", {AuditArg::text(a.string(0))}, ops::pinTempFileAtNSPath,
               a.string(0));
  return Value();
}

Value unpinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  ops::perform(*fe.fileManager(), "unpinTempFileAtNSPath:", {AuditArg::text(a.string(0))},
               ops::unpinTempFileAtNSPath, a.string(0));
  return Value();
}

Value deleteAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs&) {
  ops::perform(*fe.fileManager(), "deleteAllPinnedTempFiles", {}, ops::deleteAllPinnedTempFiles);
  return Value();
}

Value clearAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs&) {
  ops::perform(*fe.fileManager(), "clearAllPinnedTempFiles", {}, ops::clearAllPinnedTempFiles);
  return Value();
}

}  // namespace ha::cmd
