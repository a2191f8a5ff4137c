/*
 * Path handlers in three groups. Locking, path resolution and the search for free names go through
 * ops::perform, which takes the audit name and arguments; the temporary items call their
 * operations directly. The small helpers at the top shape the replies: a path or nil, or a pair of
 * a name and the suffix that was used.
 */
#include "frontend/commands/path_utilities.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_lock.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/temporary_items.h"
#include "filemanager/ops/unique_names.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// A missing result becomes nil, so the client can tell it from an empty path.
Value pathOrNull(const std::optional<std::string>& path) { return path ? Value(*path) : Value(); }

using PathOperation = ops::Outcome<std::optional<std::string>> (*)(VLFileManager&, macfs::Store&, const std::string&);
// The same argument is read twice, once for the audit line and once for the operation.
CommandReply pathResult(VLCoreFileManager& fe, std::string_view operation, PathOperation op, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0))}, op, a.string(0)),
                 pathOrNull);
}

// The temporary items write no audit lines; how much of their code reaches the session's
// last error is the dispatcher's rule (last_error_rule.h).
using TemporaryItem = ops::Outcome<std::optional<std::string>> (*)(VLFileManager&, macfs::Store&);
// Without ops::perform nothing supplies the store, so it is passed by hand here.
CommandReply temporaryItem(VLCoreFileManager& fe, TemporaryItem make) {
  auto& fm = *fe.fileManager();
  return replyOf(make(fm, fm.store()), pathOrNull);
}

// The array has two elements even when no name was found; the first is then nil and the suffix
// still follows.
Value nameAndSeed(const ops::UniqueName& u) { return Value::array({pathOrNull(u.name), Value(int32_t(u.suffixUsed))}); }

}  // namespace

CommandReply unlockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "unlockFileAtPath:", {AuditArg::text(a.string(0))},
                                ops::unlockFileAtPath, a.string(0)));
}
CommandReply lockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "lockFileAtPath:", {AuditArg::text(a.string(0))},
                                ops::lockFileAtPath, a.string(0)));
}

CommandReply standardizePath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "standardizePath:", ops::standardizePath, a);
}
CommandReply resolveSymlinksInNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "resolveSymlinksInNSPath:", ops::resolveSymlinksInNSPath, a);
}
CommandReply resolveSymlinksInNSPathAndCreateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathResult(fe, "resolveSymlinksInNSPathAndCreateFolder:", ops::resolveSymlinksInNSPathAndCreateFolder, a);
}

// The seed is converted to unsigned: a client's -1 reaches the operation as 4294967295. The length
// limit, the extension flag and the seed are left out of the audit arguments, which hold just the
// name and the folder.
CommandReply uniqueFileName(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "uniqueFileName:inFolder:maxLength:insertExtension:suffixSeed:",
                              {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))}, ops::uniqueFileName,
                              a.string(0), a.string(1), a.intValue(2), a.boolValue(3), uint32_t(a.intValue(4))),
                 nameAndSeed);
}
// With no extension flag in this command, the seed is argument 3, not 4 as in uniqueFileName.
CommandReply locateFolderName(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "locateFolderName:inFolder:maxLength:suffixSeed:",
                              {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))}, ops::locateFolderName,
                              a.string(0), a.string(1), a.intValue(2), uint32_t(a.intValue(3))),
                 nameAndSeed);
}

// The four temporary-item handlers read no arguments, so the client has no say in the name or
// place.
CommandReply makeTempDirectory(VLCoreFileManager& fe, const CommandArgs&) {
  return temporaryItem(fe, ops::makeTempDirectory);
}
CommandReply makeTempFile(VLCoreFileManager& fe, const CommandArgs&) { return temporaryItem(fe, ops::makeTempFile); }
CommandReply makeInvisibleTempDirectory(VLCoreFileManager& fe, const CommandArgs&) {
  return temporaryItem(fe, ops::makeInvisibleTempDirectory);
}
CommandReply makeInvisibleTempFile(VLCoreFileManager& fe, const CommandArgs&) {
  return temporaryItem(fe, ops::makeInvisibleTempFile);
}

}  // namespace ha::cmd
