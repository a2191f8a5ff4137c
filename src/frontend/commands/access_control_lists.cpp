#include "frontend/commands/access_control_lists.h"

#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/edge.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

Value doesAccessControlListExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  return Value::boolean(ops::perform(*fe.fileManager(), "doesAccessControlListExistsAtPath:isSymbolicLink:",
                                     {AuditArg::text(path), ops::auditResult(link)},
                                     ops::doesAccessControlListExistsAtPath, path, link));
}

Value getAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  auto read = ops::perform(*fe.fileManager(), "getAccessControlList:atPath:isSymbolicLink:",
                           {AuditArg::text(path), ops::auditResult(link)}, ops::getAccessControlList, path, link);
  if (!read.ok || !read.text) return Value();
  return Value(fe.mapServerToClientACLString(*read.text));
}

Value setAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string text = fe.mapClientToServerACLString(a.string(0));
  const std::string path(a.bytePath(1));
  const bool link = a.boolValue(2);
  return Value::boolean(ops::perform(*fe.fileManager(), "setAccessControlList:atPath:isSymbolicLink:",
                                     {AuditArg::text(text), AuditArg::text(path), ops::auditResult(link)},
                                     ops::setAccessControlList, text, path, link));
}

Value removeAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path(a.bytePath(0));
  const bool link = a.boolValue(1);
  return Value::boolean(ops::perform(*fe.fileManager(), "removeAccessControlListAtPath:isSymbolicLink:",
                                     {AuditArg::text(path), ops::auditResult(link)}, ops::removeAccessControlListAtPath,
                                     path, link));
}

Value getACLAsStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string& path = a.string(0);
  const auto text = ops::perform(*fe.fileManager(), "getACLAsStringAtNSPath:", {AuditArg::text(path)},
                                 ops::getACLAsStringAtNSPath, path)
                        .text;
  if (!text) return Value();
  return Value(text->empty() ? *text : fe.mapServerToClientACLString(*text));
}

Value setACLFromStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  std::optional<std::string> text;
  if (a.has(0)) text = a.string(0).empty() ? a.string(0) : fe.mapClientToServerACLString(a.string(0));
  const std::string& path = a.string(1);
  ops::perform(*fe.fileManager(), "setACLFromString:atNSPath:",
               {text ? AuditArg::text(*text) : AuditArg::plain("(null)"), AuditArg::text(path)}, ops::setACLFromString,
               text, path);
  return Value();
}

}  // namespace ha::cmd
