/*
 * Checks the volume, then the name, before calling the store, and packs each result with the last
 * error to leave. The tracker is told of a change only once the store has carried it out, so a
 * failed call never alters its records. Unmounting ends in the plain deletion, which makes the
 * volume and name checks and updates the tracker for both.
 */
#include "filemanager/ops/snapshots.h"

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "filemanager/snapshot_tracker.h"

namespace ha::ops {
namespace {

constexpr int32_t kNoSnapshots = 45;  // ENOTSUP

// The view is given its length of 2 because a bare literal would end at the NUL, and a name
// holding one would pass. A name of 255 bytes is accepted, one of 256 is not.
bool validName(const Text& name) {
  return name && !name->empty() && name->size() <= 255 && *name != "." && *name != ".." &&
         name->find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// 0 when the volume has snapshots; else the code to answer with.
int32_t snapshotVolumeCode(macfs::Store& store, const Text& volume) {
  // Callers dereference the volume once this has returned 0, so a nil one has to be caught here.
  if (!volume) return kDarwinEINVAL;
  auto capable = store.isSnapshotCapableVolume(*volume);
  if (!capable) return capable.error();
  return *capable ? 0 : kNoSnapshots;
}

// May be null: callers test it, and without a tracker the snapshot operation still succeeds, just
// unrecorded.
std::shared_ptr<VLSnapshotTracker> trackerOf(VLFileManager& fm) { return fm.settings()->snapshotTracker; }

Outcome<bool> answer(const macfs::Status& status) {
  if (!status) return {false, LastError::code(status.error())};
  return {true, LastError::code(0)};
}

// The tracker's own clean-up: no command waits for its code.
template <class Op, class... Args>
auto runQuietly(VLFileManager& fm, Op op, const Args&... args) {
  return op(fm, fm.store(), args...).value;
}

}  // namespace

Outcome<bool> doesVolumeSupportSnapshots(VLFileManager&, macfs::Store& store, const Text& volume) {
  const int32_t code = snapshotVolumeCode(store, volume);
  return {code == 0, LastError::code(code)};
}

Outcome<std::optional<std::vector<std::string>>> listSnapshotsForVolume(VLFileManager&, macfs::Store& store,
                                                                        const Text& volume) {
  // None stands for a failure; a list, even an empty one, is a success.
  if (const int32_t code = snapshotVolumeCode(store, volume)) return {std::nullopt, LastError::code(code)};
  auto names = store.snapshotNames(*volume);
  if (!names) return {std::nullopt, LastError::code(names.error())};
  return {std::move(*names), LastError::code(0)};
}

Outcome<bool> createSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name,
                                      int64_t options) {
  if (const int32_t code = snapshotVolumeCode(store, volume)) return {false, LastError::code(code)};
  if (!validName(name)) return {false, LastError::code(kDarwinEINVAL)};
  auto made = answer(store.createSnapshot(*volume, *name));
  // The tracker gets an empty mount point, as nothing is mounted yet, and a weak reference, so its
  // record does not keep the manager alive.
  if (made.value && (options & kTrackSnapshot)) {
    if (auto tracker = trackerOf(fm)) tracker->addSnapshotNamed(*name, *volume, "", fm.weak_from_this());
  }
  return made;
}

Outcome<bool> deleteSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name) {
  if (const int32_t code = snapshotVolumeCode(store, volume)) return {false, LastError::code(code)};
  if (!validName(name)) return {false, LastError::code(kDarwinEINVAL)};
  auto deleted = answer(store.deleteSnapshot(*volume, *name));
  // No option is consulted: the name is withdrawn whether or not it was tracked. After a failed
  // deletion the record stays.
  if (deleted.value) {
    if (auto tracker = trackerOf(fm)) tracker->removeSnapshotNamed(*volume, *name);
  }
  return deleted;
}

Outcome<bool> mountSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name,
                                     const Text& mountPoint, int64_t options) {
  if (const int32_t code = snapshotVolumeCode(store, volume)) return {false, LastError::code(code)};
  if (!validName(name) || !mountPoint) return {false, LastError::code(kDarwinEINVAL)};
  auto mounted = answer(store.mountSnapshot(*volume, *name, *mountPoint));
  if (mounted.value && (options & kTrackSnapshot)) {
    if (auto tracker = trackerOf(fm)) tracker->addSnapshotNamed(*name, *volume, *mountPoint, fm.weak_from_this());
  }
  return mounted;
}

Outcome<bool> unmountAndDestroySnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume,
                                                 const Text& name, const Text& mountPoint) {
  // Volume and name are not judged here but by the deletion below, whose answer is returned.
  if (!mountPoint) return {false, LastError::code(kDarwinEINVAL)};
  // Only the named snapshot is detached: another mount on the folder stays, with its folder.
  auto detached = store.detachSnapshotMount(volume.value_or(""), name.value_or(""), *mountPoint);
  // Any other error ends the call here, with the folder, the snapshot and the tracker's record
  // left alone.
  if (!detached && detached.error() != kDarwinEINVAL) return {false, LastError::code(detached.error())};
  // Blocks the calling thread; with the 100 ms before the second rmdir, a call can sleep 110 ms in
  // all.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool removed = bool(store.removeEmptyFolder(*mountPoint));
  auto deleted = deleteSnapshotForVolume(fm, store, volume, name);
  if (!removed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A folder that still holds something (never mounted, or filled meanwhile) stays.
    (void)store.removeEmptyFolder(*mountPoint);
  }
  return deleted;
}

// On success this re-enters the tracker through removeSnapshotNamed before returning, when the
// manager carries one.
bool deleteSnapshot(VLFileManager& fm, const std::string& volume, const std::string& name) {
  return runQuietly(fm, deleteSnapshotForVolume, Text(volume), Text(name));
}

bool unmountAndDestroySnapshot(VLFileManager& fm, const std::string& volume, const std::string& name,
                               const std::string& mountPoint) {
  return runQuietly(fm, unmountAndDestroySnapshotForVolume, Text(volume), Text(name), Text(mountPoint));
}

}  // namespace ha::ops
