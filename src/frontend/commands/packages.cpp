#include "frontend/commands/packages.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/packages.h"
#include "frontend/core_file_manager.h"
#include "platform/monitor_drop_folder.h"
#include "platform/system_paths.h"

namespace ha::cmd {

CommandReply fileExistsAtPathIsPackage(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [e, leaves] = ops::perform(*fe.fileManager(), "fileExistsAtPath:isDirectory:isSymbolicLink:isPackage:",
                                  {AuditArg::text(a.string(0))}, ops::fileExistsAtPathIsPackage, a.string(0));
  return {Value::array({Value::boolean(e.item.exists), Value::boolean(e.item.isDirectory),
                        Value::boolean(e.item.isSymbolicLink), Value::boolean(e.isPackage)}),
          leaves};
}

CommandReply isFilePackageAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::optional<std::string> path = a.has(0) ? std::optional(a.string(0)) : std::nullopt;
  return boolReply(ops::perform(*fe.fileManager(), "isFilePackageAtPath:", {AuditArg::text(a.string(0))},
                                ops::isFilePackageAtPath, path));
}

// The agent draws no icons of items or types: the client has its own. These answer nil
// (the TIFF data of no image).
CommandReply iconForFile(VLCoreFileManager& fe, const CommandArgs& a) {
  return {Value(),
          ops::perform(*fe.fileManager(), "iconForFile:", {AuditArg::text(a.string(0))}, ops::iconForFile, a.string(0))
              .leaves};
}

CommandReply iconForFileType(VLCoreFileManager& fe, const CommandArgs& a) {
  return {Value(), ops::perform(*fe.fileManager(), "iconForFileType:", {AuditArg::text(a.string(0))},
                                ops::iconForFileType, a.string(0))
                       .leaves};
}

// The picture the monitor writes, as its user, into its drop folder inside the root-owned
// support folder: the one place in it that the monitor may write.
CommandReply iconForComputer(VLCoreFileManager& fe, const CommandArgs&) {
  auto [data, leaves] = ops::perform(*fe.fileManager(), "iconForComputer", {}, ops::computerIconData,
                                     SystemPaths::get(SystemPath::SupportDir) + "/" + kMonitorDropFolderName);
  return {data.bytes ? Value(std::move(*data.bytes)) : Value(), leaves};
}

}  // namespace ha::cmd
