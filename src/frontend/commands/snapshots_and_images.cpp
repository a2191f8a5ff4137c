#include "frontend/commands/snapshots_and_images.h"

#include "filemanager/ops/disk_images.h"
#include "filemanager/ops/snapshots.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// The operation on the session's store, without audit lines; its code as the last error.
template <class Op, class... Args>
auto unaudited(VLCoreFileManager& fe, Op op, const Args&... args) {
  auto& fm = *fe.fileManager();
  auto outcome = op(fm, fm.store(), args...);
  if (const auto& code = outcome.leaves.value()) fm.setLastError(*code);
  return outcome.value;
}

}  // namespace

Value doesVolumeSupportSnapshots(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(unaudited(fe, ops::doesVolumeSupportSnapshots, a.optionalString(0)));
}

Value listSnapshotsForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto names = unaudited(fe, ops::listSnapshotsForVolume, a.optionalString(0));
  if (!names) return Value();
  Value::Array list;
  for (const auto& name : *names) list.push_back(Value(name));
  return Value(std::move(list));
}

Value createSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(
      unaudited(fe, ops::createSnapshotForVolume, a.optionalString(0), a.optionalString(1), a.longValue(2)));
}

Value deleteSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(unaudited(fe, ops::deleteSnapshotForVolume, a.optionalString(0), a.optionalString(1)));
}

Value mountSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(unaudited(fe, ops::mountSnapshotForVolume, a.optionalString(0), a.optionalString(1),
                                  a.optionalString(2), a.longValue(3)));
}

Value unmountAndDestroySnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(unaudited(fe, ops::unmountAndDestroySnapshotForVolume, a.optionalString(0),
                                  a.optionalString(1), a.optionalString(2)));
}

Value mountDMGAtPathWithPasswordAdditionalArguments(VLCoreFileManager& fe, const CommandArgs& a) {
  static const Value none;
  const Value* arguments = a.object(2);
  const auto mountPoint =
      unaudited(fe, ops::mountDMGAtPath, a.optionalString(0), a.optionalString(1), arguments ? *arguments : none);
  return mountPoint ? Value(*mountPoint) : Value();
}

}  // namespace ha::cmd
