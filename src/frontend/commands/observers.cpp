/*
 * Each handler turns the client's arguments into optional strings, runs one observer operation
 * through ops::perform under its audit name, and packs the outcome as a reply. An add answers the
 * new observer's identifier, which the test, clear and remove commands take back as their first
 * argument. The outcome's leaves go into the reply beside the value, whichever command ran.
 */
#include "frontend/commands/observers.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/observers.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Nil tells the client that no observer was made.
Value identifier(const ops::NewObserver& o) { return o.identifier ? Value(*o.identifier) : Value(); }

using AddOp = ops::Outcome<ops::NewObserver> (*)(VLFileManager&, macfs::Store&, const ops::ObserverPath&);
// The operation itself decides between shallow and deep, so the two commands that use this differ
// just in name and function. An absent path is passed on as absent, not as an empty string.
CommandReply add(VLCoreFileManager& fe, std::string_view name, AddOp op, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), name, {ops::auditResult(path)}, op, path), identifier);
}

using ChangesOp = ops::Outcome<ops::ObserverChanges> (*)(VLFileManager&, macfs::Store&, const ops::ObserverId&);
// There is no check of the identifier here: an absent one still reaches the operation, and the
// reply carries whatever flags come back.
CommandReply changes(VLCoreFileManager& fe, std::string_view name, ChangesOp op, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  const auto changed = ops::perform(*fe.fileManager(), name, {ops::auditResult(id)}, op, id);
  return {Value(changed.value.flags), changed.leaves};
}

}  // namespace

// This form can't go through add, since its operation takes the flag as a further argument.
CommandReply addFileSystemObserverForPathDeep(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  const bool deep = a.boolValue(1);
  return replyOf(ops::perform(*fe.fileManager(), "addFileSystemObserverForPath:deep:",
                              {ops::auditResult(path), AuditArg::plain(deep ? "YES" : "NO")},
                              ops::addFileSystemObserverForPathDeep, path, deep),
                 identifier);
}
CommandReply addFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return add(fe, "addFileSystemObserverForPath:", ops::addFileSystemObserverForPath, a);
}
CommandReply addDeepFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return add(fe, "addDeepFileSystemObserverForPath:", ops::addDeepFileSystemObserverForPath, a);
}
CommandReply testFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a) {
  return changes(fe, "testFileSystemObserverChanges:", ops::testFileSystemObserverChanges, a);
}
CommandReply clearFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a) {
  return changes(fe, "clearFileSystemObserverChanges:", ops::clearFileSystemObserverChanges, a);
}
// The value is nil whatever happens, so the leaves alone carry the outcome.
CommandReply removeFileSystemObserver(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  return {Value(), ops::perform(*fe.fileManager(), "removeFileSystemObserver:", {ops::auditResult(id)},
                                ops::removeFileSystemObserver, id)
                       .leaves};
}
CommandReply removeAllFileSystemObservers(VLCoreFileManager& fe, const CommandArgs&) {
  return {
      Value(),
      ops::perform(*fe.fileManager(), "removeAllFileSystemObservers", {}, ops::removeAllFileSystemObservers).leaves};
}

}  // namespace ha::cmd
