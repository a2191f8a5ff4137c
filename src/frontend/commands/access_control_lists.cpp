/*
 * Turns each access-control-list command into one call of ops::perform, which takes the file
 * manager, a selector-like name, the audit arguments, the operation and then that operation's own
 * arguments. List text is rewritten to the server's form before it reaches an operation, and back
 * to the client's form before it enters a reply. The leaves of the outcome go back with the value,
 * even where that value is null.
 */
#include "frontend/commands/access_control_lists.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/edge.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

CommandReply doesAccessControlListExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The path is read as bytes and copied into a string; the two NSPath commands further down read
  // a string argument instead.
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  return boolReply(ops::perform(*fe.fileManager(), "doesAccessControlListExistsAtPath:isSymbolicLink:",
                                {AuditArg::text(path), ops::auditResult(link)}, ops::doesAccessControlListExistsAtPath,
                                path, link));
}

CommandReply getAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  auto read = ops::perform(*fe.fileManager(), "getAccessControlList:atPath:isSymbolicLink:",
                           {AuditArg::text(path), ops::auditResult(link)}, ops::getAccessControlList, path, link);
  // A failed read and a read that yielded no text look the same in the value, which is null for
  // both.
  if (!read.value.ok || !read.value.text) return {Value(), read.leaves};
  return {Value(fe.mapServerToClientACLString(*read.value.text)), read.leaves};
}

CommandReply setAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // Mapping comes first, so the audit entry and the operation both see the server's form of the
  // list.
  const std::string text = fe.mapClientToServerACLString(a.string(0));
  const std::string path(a.bytePath(1));
  const bool link = a.boolValue(2);
  return boolReply(ops::perform(*fe.fileManager(), "setAccessControlList:atPath:isSymbolicLink:",
                                {AuditArg::text(text), AuditArg::text(path), ops::auditResult(link)},
                                ops::setAccessControlList, text, path, link));
}

CommandReply removeAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  return boolReply(ops::perform(*fe.fileManager(), "removeAccessControlListAtPath:isSymbolicLink:",
                                {AuditArg::text(path), ops::auditResult(link)}, ops::removeAccessControlListAtPath,
                                path, link));
}

CommandReply getACLAsStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string& path = a.string(0);
  const auto read = ops::perform(*fe.fileManager(), "getACLAsStringAtNSPath:", {AuditArg::text(path)},
                                 ops::getACLAsStringAtNSPath, path);
  const auto& text = read.value.text;
  if (!text) return {Value(), read.leaves};
  // Empty text skips the mapper and goes back as an empty string, which keeps it distinct from the
  // null sent for no text at all.
  return {Value(text->empty() ? *text : fe.mapServerToClientACLString(*text)), read.leaves};
}

CommandReply setACLFromStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  std::optional<std::string> text;
  // An absent argument leaves text unset and is audited as (null); an empty one is passed on as
  // empty, unmapped; other text is mapped first.
  if (a.has(0)) text = a.string(0).empty() ? a.string(0) : fe.mapClientToServerACLString(a.string(0));
  const std::string& path = a.string(1);
  // Just the leaves of the outcome are used, so the value is null whatever the operation returns.
  return {Value(), ops::perform(*fe.fileManager(), "setACLFromString:atNSPath:",
                                {text ? AuditArg::text(*text) : AuditArg::plain("(null)"), AuditArg::text(path)},
                                ops::setACLFromString, text, path)
                       .leaves};
}

}  // namespace ha::cmd
