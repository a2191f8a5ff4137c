/*
 * Lists, creates, deletes and mounts volume snapshots and mounts disk images for the client. Each
 * handler passes its arguments by position to one operation through a shared helper, which
 * supplies the file manager and its store. Most replies are a flag; the listing and the image
 * mount answer null when they have no result.
 */
#include "frontend/commands/snapshots_and_images.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/disk_images.h"
#include "filemanager/ops/snapshots.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// The operation on the session's store, without audit lines.
template <class Op, class... Args>
auto unaudited(VLCoreFileManager& fe, Op op, const Args&... args) {
  auto& fm = *fe.fileManager();
  // The operation is called directly, without ops::perform, so its signature must begin with the
  // manager and the store. The remaining arguments are bound by reference and live until the
  // handler's full expression ends.
  return op(fm, fm.store(), args...);
}

}  // namespace

CommandReply doesVolumeSupportSnapshots(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(unaudited(fe, ops::doesVolumeSupportSnapshots, a.optionalString(0)));
}

CommandReply listSnapshotsForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto [names, leaves] = unaudited(fe, ops::listSnapshotsForVolume, a.optionalString(0));
  // No list and an empty list differ: the first answers null, the second an empty array.
  if (!names) return {Value(), leaves};
  Value::Array list;
  for (const auto& name : *names) list.push_back(Value(name));
  return {Value(std::move(list)), leaves};
}

CommandReply createSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(
      unaudited(fe, ops::createSnapshotForVolume, a.optionalString(0), a.optionalString(1), a.longValue(2)));
}

CommandReply deleteSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(unaudited(fe, ops::deleteSnapshotForVolume, a.optionalString(0), a.optionalString(1)));
}

CommandReply mountSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  // Three optional strings come first, so the number is argument 3 here, while in the create call
  // it is argument 2.
  return boolReply(unaudited(fe, ops::mountSnapshotForVolume, a.optionalString(0), a.optionalString(1),
                             a.optionalString(2), a.longValue(3)));
}

CommandReply unmountAndDestroySnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(unaudited(fe, ops::unmountAndDestroySnapshotForVolume, a.optionalString(0), a.optionalString(1),
                             a.optionalString(2)));
}

CommandReply mountDMGAtPathWithPasswordAdditionalArguments(VLCoreFileManager& fe, const CommandArgs& a) {
  // A static null stands in for an absent argument list, so the reference passed on stays valid.
  static const Value none;
  const Value* arguments = a.object(2);
  const auto [mountPoint, leaves] =
      unaudited(fe, ops::mountDMGAtPath, a.optionalString(0), a.optionalString(1), arguments ? *arguments : none);
  return {mountPoint ? Value(*mountPoint) : Value(), leaves};
}

}  // namespace ha::cmd
