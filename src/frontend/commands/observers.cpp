#include "frontend/commands/observers.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/observers.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

Value identifier(const ops::NewObserver& o) { return o.identifier ? Value(*o.identifier) : Value(); }

using AddOp = ops::Outcome<ops::NewObserver> (*)(VLFileManager&, macfs::Store&, const ops::ObserverPath&);
Value add(VLCoreFileManager& fe, std::string_view name, AddOp op, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return identifier(ops::perform(*fe.fileManager(), name, {ops::auditResult(path)}, op, path));
}

using ChangesOp = ops::Outcome<ops::ObserverChanges> (*)(VLFileManager&, macfs::Store&, const ops::ObserverId&);
Value changes(VLCoreFileManager& fe, std::string_view name, ChangesOp op, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  return Value(ops::perform(*fe.fileManager(), name, {ops::auditResult(id)}, op, id).flags);
}

}  // namespace

Value addFileSystemObserverForPathDeep(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  const bool deep = a.boolValue(1);
  return identifier(ops::perform(*fe.fileManager(), "addFileSystemObserverForPath:deep:",
                                 {ops::auditResult(path), AuditArg::plain(deep ? "YES" : "NO")},
                                 ops::addFileSystemObserverForPathDeep, path, deep));
}
Value addFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return add(fe, "addFileSystemObserverForPath:", ops::addFileSystemObserverForPath, a);
}
Value addDeepFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return add(fe, "addDeepFileSystemObserverForPath:", ops::addDeepFileSystemObserverForPath, a);
}
Value testFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a) {
  return changes(fe, "testFileSystemObserverChanges:", ops::testFileSystemObserverChanges, a);
}
Value clearFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a) {
  return changes(fe, "clearFileSystemObserverChanges:", ops::clearFileSystemObserverChanges, a);
}
Value removeFileSystemObserver(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  ops::perform(*fe.fileManager(), "removeFileSystemObserver:", {ops::auditResult(id)}, ops::removeFileSystemObserver, id);
  return Value();
}
Value removeAllFileSystemObservers(VLCoreFileManager& fe, const CommandArgs&) {
  ops::perform(*fe.fileManager(), "removeAllFileSystemObservers", {}, ops::removeAllFileSystemObservers);
  return Value();
}

}  // namespace ha::cmd
