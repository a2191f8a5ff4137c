#pragma once
// VLSnapshotTracker: the snapshots the agent's sessions made or mounted with the "track"
// option, kept in memory and in a store file so that none outlives its use: the agent
// destroys them at start (a run that died left them), at shutdown and whenever no session
// is active. A snapshot is destroyed through the file manager that made it while that
// manager lives, else through the shared one; one whose destruction fails stays recorded
// for the next attempt.
//
// Records are keyed by volume and name. The store is an XML property list: one array of
// {"ID": name, "VOL": volume, "MNT": mount point or ""}, replaced atomically (mode 0600),
// written only when the records changed. Every operation holds one re-entrant lock:
// destroying calls into a file manager whose deletion calls back into the tracker.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VLFileManager;

struct VLSnapshotRecord {
  std::string identifier;  // the snapshot's name
  std::string volume;
  std::string mountPoint;  // empty when not mounted
  std::weak_ptr<VLFileManager> owner;  // none after loading: the shared manager destroys it
};

class VLSnapshotTracker {
 public:
  // Destroys one snapshot through `manager`; true when it is gone. The default unmounts and
  // destroys a mounted one and deletes any other (or a mounted one that failed that way).
  using Destroyer = std::function<bool(VLFileManager& manager, const VLSnapshotRecord& record)>;
  // The manager for records without a live owner; the default is the shared file manager.
  using SharedManager = std::function<std::shared_ptr<VLFileManager>()>;

  // A tracker on the store file. Snapshots named in an existing store are leftovers of an
  // earlier run and are destroyed at once. A missing or damaged store gives no records.
  static std::unique_ptr<VLSnapshotTracker> initWithDataStore(std::string storePath, Destroyer destroyer = {},
                                                              SharedManager shared = {});
  // Destroys every recorded snapshot first.
  ~VLSnapshotTracker();

  // Records a snapshot (replacing the record of the same volume and name) and saves.
  void addSnapshotNamed(const std::string& name, const std::string& volume, const std::string& mountPoint,
                        std::weak_ptr<VLFileManager> owner);
  // Forgets the record and saves; an unknown snapshot changes nothing.
  void removeSnapshotNamed(const std::string& volume, const std::string& name);
  // Forgets every record whose owner is that very manager.
  void removeSnapshotsFromOwner(const VLFileManager* owner);
  void destroyAllSnapshots();

  size_t count() const;
  std::vector<VLSnapshotRecord> records() const;

 private:
  VLSnapshotTracker(std::string storePath, Destroyer destroyer, SharedManager shared);
  void loadDataStore();
  void saveDataStore();  // under mutex_

  // Recursive: the destroyer deletes through a file manager whose settings name this
  // tracker, and that deletion removes the record here, under the lock destroyAll holds.
  mutable std::recursive_mutex mutex_;
  std::string storePath_;
  Destroyer destroyer_;
  SharedManager shared_;
  std::vector<VLSnapshotRecord> records_;
};
