#pragma once
// Snapshots of a volume (macfs/snapshots.h: btrfs subvolumes) for the client: support,
// listing, creating, deleting, mounting, and unmounting with destruction. Option bit 0
// ("track") records the snapshot in the manager's tracker (snapshot_tracker.h), so that the
// agent destroys it when no session needs it any more; a deletion through any manager that
// carries the tracker forgets it.
//
// These operations write no audit lines and leave the last error as each says: 0 on
// success, 45 for a volume without snapshots, 22 for a name that is empty, longer than 255
// bytes, holds "/" or NUL, or is "." or "..", else the failing call's errno.
//
// Unmounting detaches the mount (a folder with nothing mounted counts as unmounted), then
// removes the mount folder with rmdir, deletes the snapshot (its result is the answer), and
// tries the rmdir once more 100 ms later when the first failed; a folder that still holds
// something is left as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

inline constexpr int64_t kTrackSnapshot = 0x1;

using Text = std::optional<std::string>;

Outcome<bool> doesVolumeSupportSnapshots(VLFileManager& fm, macfs::Store& store, const Text& volume);
Outcome<std::optional<std::vector<std::string>>> listSnapshotsForVolume(VLFileManager& fm, macfs::Store& store,
                                                                        const Text& volume);
Outcome<bool> createSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name,
                                      int64_t options);
Outcome<bool> deleteSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name);
Outcome<bool> mountSnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume, const Text& name,
                                     const Text& mountPoint, int64_t options);
Outcome<bool> unmountAndDestroySnapshotForVolume(VLFileManager& fm, macfs::Store& store, const Text& volume,
                                                 const Text& name, const Text& mountPoint);

// The tracker's calls: the operation on the manager's store; only its result counts.
[[nodiscard]] bool deleteSnapshot(VLFileManager& fm, const std::string& volume, const std::string& name);
[[nodiscard]] bool unmountAndDestroySnapshot(VLFileManager& fm, const std::string& volume, const std::string& name,
                                             const std::string& mountPoint);

}  // namespace ha::ops
