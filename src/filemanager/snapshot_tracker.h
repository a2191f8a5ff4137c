#pragma once
// VLSnapshotTracker: the table of volume snapshots the agent made for its sessions, kept in
// a store file so that snapshots left by a run that died are destroyed by the next one.
// Snapshots are destroyed through a destroyer (the file manager that made them); a
// snapshot whose destruction fails stays in the table for a later attempt.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VLSnapshotRecord {
  std::string identifier;
  std::string volume;
  std::string mountPoint;  // empty when not mounted
};

class VLSnapshotTracker {
 public:
  // Unmounts and destroys one snapshot; false when it could not.
  using Destroyer = std::function<bool(const VLSnapshotRecord&)>;

  // A tracker on the store file (mode 0600). Snapshots listed in an existing store are
  // leftovers of an earlier run and are destroyed at once. Never fails for a missing file.
  static std::unique_ptr<VLSnapshotTracker> initWithDataStore(std::string storePath, Destroyer destroyer = {});

  // Destroys every tracked snapshot; saves the store when anything was processed.
  void destroyAllSnapshots();
  void addSnapshot(VLSnapshotRecord record);
  size_t count() const;

 private:
  VLSnapshotTracker(std::string storePath, Destroyer destroyer);
  void load();
  bool save() const;  // under mutex_

  mutable std::mutex mutex_;
  std::string storePath_;
  Destroyer destroyer_;
  std::vector<VLSnapshotRecord> table_;
};
