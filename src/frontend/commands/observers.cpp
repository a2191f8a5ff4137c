#include "frontend/commands/observers.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/observers.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

std::optional<std::string> text(const CommandArgs& a, size_t i) {
  if (!a.has(i)) return std::nullopt;
  return a.string(i);
}
AuditArg textArg(const std::optional<std::string>& s) { return s ? AuditArg::text(*s) : AuditArg::plain("(null)"); }

Value identifier(const ops::NewObserver& o) { return o.identifier ? Value(*o.identifier) : Value(); }

using AddOp = ops::Outcome<ops::NewObserver> (*)(VLFileManager&, macfs::Store&, const ops::ObserverPath&);
Value add(VLCoreFileManager& fe, std::string_view name, AddOp op, const CommandArgs& a) {
  const auto path = text(a, 0);
  return identifier(ops::perform(*fe.fileManager(), name, {textArg(path)}, op, path));
}

using ChangesOp = ops::Outcome<ops::ObserverChanges> (*)(VLFileManager&, macfs::Store&, const ops::ObserverId&);
Value changes(VLCoreFileManager& fe, std::string_view name, ChangesOp op, const CommandArgs& a) {
  const auto id = text(a, 0);
  return Value(ops::perform(*fe.fileManager(), name, {textArg(id)}, op, id).flags);
}

}  // namespace

Value addFileSystemObserverForPathDeep(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = text(a, 0);
  const bool deep = a.boolValue(1);
  return identifier(ops::perform(*fe.fileManager(), "addFileSystemObserverForPath:deep:",
                                 {textArg(path), AuditArg::plain(deep ? "YES" : "NO")},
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
  const auto id = text(a, 0);
  ops::perform(*fe.fileManager(), "removeFileSystemObserver:", {textArg(id)}, ops::removeFileSystemObserver, id);
  return Value();
}
Value removeAllFileSystemObservers(VLCoreFileManager& fe, const CommandArgs&) {
  ops::perform(*fe.fileManager(), "removeAllFileSystemObservers", {}, ops::removeAllFileSystemObservers);
  return Value();
}

}  // namespace ha::cmd
