/*
 * Answers questions about one path and applies attribute changes to an item. The three existence
 * commands share a single operation and differ in how many of its booleans they send back; the
 * four access tests share a helper that is given the operation to run. The outcome's leaves
 * accompany the value in each reply.
 */
#include "frontend/commands/paths.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "filemanager/ops/paths.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// The audit name is a parameter because one operation serves three commands, and each must be
// recorded under its own name.
ops::Outcome<ops::ItemExistence> existence(VLCoreFileManager& fe, std::string_view operation, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0))}, ops::fileExistsAtPath, a.string(0));
}

using AccessOperation = ops::Outcome<bool> (*)(VLFileManager&, macfs::Store&, const std::string&);
// Within this namespace the name hides the system's access call.
CommandReply access(VLCoreFileManager& fe, std::string_view operation, AccessOperation test, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0))}, test, a.string(0)));
}

}  // namespace

CommandReply fileExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto e = existence(fe, "fileExistsAtPath:", a);
  return {Value::boolean(e.value.exists), e.leaves};
}

// The client reads the array by position: exists first, then isDirectory.
CommandReply fileExistsAtPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [e, leaves] = existence(fe, "fileExistsAtPath:isDirectory:", a);
  return {Value::array({Value::boolean(e.exists), Value::boolean(e.isDirectory)}), leaves};
}

// The first two positions match the two-boolean form; the symbolic link flag is added at the end.
CommandReply fileExistsAtPathIsDirectoryIsSymbolicLink(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [e, leaves] = existence(fe, "fileExistsAtPath:isDirectory:isSymbolicLink:", a);
  return {Value::array({Value::boolean(e.exists), Value::boolean(e.isDirectory), Value::boolean(e.isSymbolicLink)}),
          leaves};
}

// An absent dictionary is treated as a nil value, and the operation is still performed. The audit
// line gives the number of entries received, not of the changes read from them: a dictionary of
// three entries is written as "3 attributes".
CommandReply changeFileAttributes(VLCoreFileManager& fe, const CommandArgs& a) {
  const Value dictionary = a.object(0) ? *a.object(0) : Value();
  const auto changes = attributeChangesFrom(dictionary, fe);
  return boolReply(
      ops::perform(*fe.fileManager(), "changeFileAttributes:atPath:",
                   {AuditArg::plain(std::to_string(dictionary.count()) + " attributes"), AuditArg::text(a.string(1))},
                   ops::changeFileAttributes, changes, a.string(1)));
}

CommandReply isReadableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return access(fe, "isReadableFileAtPath:", ops::isReadableFileAtPath, a);
}
CommandReply isWritableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return access(fe, "isWritableFileAtPath:", ops::isWritableFileAtPath, a);
}
CommandReply isExecutableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return access(fe, "isExecutableFileAtPath:", ops::isExecutableFileAtPath, a);
}
CommandReply isDeletableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return access(fe, "isDeletableFileAtPath:", ops::isDeletableFileAtPath, a);
}

}  // namespace ha::cmd
