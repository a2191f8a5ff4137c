#include "frontend/commands/path_utilities.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_lock.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/temporary_items.h"
#include "filemanager/ops/unique_names.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

Value pathOrNull(const std::optional<std::string>& path) { return path ? Value(*path) : Value(); }

using PathOperation = ops::Outcome<std::optional<std::string>> (*)(VLFileManager&, macfs::Store&, const std::string&);
Value pathResult(VLCoreFileManager& fe, std::string_view operation, PathOperation op, const CommandArgs& a) {
  return pathOrNull(ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0))}, op, a.string(0)));
}

// The temporary items write no audit lines and touch the last error only where they say so.
using TemporaryItem = ops::Outcome<std::optional<std::string>> (*)(VLFileManager&, macfs::Store&);
Value temporaryItem(VLCoreFileManager& fe, TemporaryItem make) {
  auto& fm = *fe.fileManager();
  auto outcome = make(fm, fm.store());
  if (const auto& code = outcome.leaves.value()) fm.setLastError(*code);
  return pathOrNull(outcome.value);
}

Value nameAndSeed(const ops::UniqueName& u) {
  return Value::array({pathOrNull(u.name), Value(int32_t(u.suffixUsed))});
}

}  // namespace

Value unlockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(ops::perform(*fe.fileManager(), "unlockFileAtPath:", {AuditArg::text(a.string(0))},
                                     ops::unlockFileAtPath, a.string(0)));
}
Value lockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(ops::perform(*fe.fileManager(), "lockFileAtPath:", {AuditArg::text(a.string(0))},
                                     ops::lockFileAtPath, a.string(0)));
}

Value standardizePath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "standardizePath:", ops::standardizePath, a);
}
Value resolveSymlinksInNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "resolveSymlinksInNSPath:", ops::resolveSymlinksInNSPath, a);
}
Value resolveSymlinksInNSPathAndCreateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "resolveSymlinksInNSPathAndCreateFolder:", ops::resolveSymlinksInNSPathAndCreateFolder, a);
}

Value uniqueFileName(VLCoreFileManager& fe, const CommandArgs& a) {
  return nameAndSeed(ops::perform(*fe.fileManager(), "uniqueFileName:inFolder:maxLength:insertExtension:suffixSeed:",
                                  {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))}, ops::uniqueFileName,
                                  a.string(0), a.string(1), a.intValue(2), a.boolValue(3), uint32_t(a.intValue(4))));
}
Value locateFolderName(VLCoreFileManager& fe, const CommandArgs& a) {
  return nameAndSeed(ops::perform(*fe.fileManager(), "locateFolderName:inFolder:maxLength:suffixSeed:",
                                  {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))}, ops::locateFolderName,
                                  a.string(0), a.string(1), a.intValue(2), uint32_t(a.intValue(3))));
}

Value makeTempDirectory(VLCoreFileManager& fe, const CommandArgs&) { return temporaryItem(fe, ops::makeTempDirectory); }
Value makeTempFile(VLCoreFileManager& fe, const CommandArgs&) { return temporaryItem(fe, ops::makeTempFile); }
Value makeInvisibleTempDirectory(VLCoreFileManager& fe, const CommandArgs&) {
  return temporaryItem(fe, ops::makeInvisibleTempDirectory);
}
Value makeInvisibleTempFile(VLCoreFileManager& fe, const CommandArgs&) {
  return temporaryItem(fe, ops::makeInvisibleTempFile);
}

}  // namespace ha::cmd
