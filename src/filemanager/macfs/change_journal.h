#pragma once
// The change journals: for every mounted file system with a UUID, a persistent record of
// which paths changed, each under an ID that only grows (journal_store.h). A journal reads
// its own fanotify group marking the whole file system and records every change as a path
// from the file system's root, so all mounts of one file system (btrfs subvolumes, bind
// mounts) share it. Where it may have missed something it records "must rescan" at the
// root: when it starts, when its file system is mounted again after an unmount, and when
// the kernel dropped events; a folder it can no longer find gets one at its last known path.
// The journals' own folder is never recorded.
//
// The store of a file system is "<root>/<fs UUID>/". A journal keeps no descriptor on its
// volume, so the volume unmounts freely. It needs CAP_SYS_ADMIN and a kernel that reports
// folder handles with names (5.9); without them no journal starts.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "filemanager/macfs/fanotify_events.h"
#include "filemanager/macfs/journal_store.h"
#include "filemanager/macfs/mount_table.h"

namespace ha::macfs {

// The UUID of the file system mounted at `mountPoint`, upper case; none when it has none.
std::optional<std::string> fileSystemUUID(const std::string& mountPoint, const std::string& fsType);

class ChangeJournal {
 public:
  // Opens (or starts anew) the store in `storeFolder` and marks the file system of `mount`.
  // `excluded`: a folder, from the file system's root, whose changes are not recorded.
  static std::unique_ptr<ChangeJournal> start(const std::string& storeFolder, const MountEntry& mount,
                                              JournalStoreLimits limits, std::optional<std::string> excluded);
  ~ChangeJournal();
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  const std::string& uuid() const { return store_->uuid(); }
  uint64_t oldestRetained() const { return store_->oldestRetained(); }
  // Records what the kernel has queued so far (up to a bound, on a file system busy
  // without pause), then answers the latest ID.
  uint64_t drain();
  std::vector<JournalRecord> recordsBetween(uint64_t from, uint64_t upTo) const {
    return store_->recordsBetween(from, upTo);
  }
  // A "must rescan" record at the root, as after dropped events.
  void noteGap();
  // The file system was mounted again (now as `mount`): a new mark and a gap.
  bool remount(const MountEntry& mount);
  uint64_t device() const { return device_.load(); }

 private:
  ChangeJournal(std::unique_ptr<JournalStore> store, std::optional<std::string> excluded);
  void run();
  // Reads at most `maxBatches` batches; a busy file system queues events faster than they
  // are named, so an unbounded pass would never let go of the lock nor see a stop.
  void readQueued(size_t maxBatches);
  void record(const std::vector<FanotifyEvent>& events, bool complete);
  void append(uint32_t flags, const std::string& path);

  std::unique_ptr<JournalStore> store_;
  const std::optional<std::string> excluded_;
  UniqueFd group_, wake_;
  std::thread reader_;
  std::mutex readMutex_;  // one reader of the group at a time; guards what follows
  MountEntry mount_;      // how the file system is reached now
  std::unordered_map<std::string, std::string> lastKnown_;  // folder handle to path from the root
  std::atomic<uint64_t> device_{0};
};

// The process's journals, one per file system UUID.
class ChangeJournals {
 public:
  static ChangeJournals& shared();
  ChangeJournals() = default;
  ~ChangeJournals();

  // Keeps the journals in `root` and starts one for every mounted file system with a UUID,
  // then follows later mounts. `onlyAt`, when given, limits them to the file systems with a
  // mount at one of these mount points (tests keep their agents to their own volumes).
  // `followMounts` false leaves the later looks to refresh() and forPath() (a test decides
  // which states of the mounts the journals see). False when the folder cannot be made.
  bool start(const std::string& root, JournalStoreLimits limits = {},
             std::optional<std::set<std::string>> onlyAt = std::nullopt, bool followMounts = true);
  void stop();
  // Journals for file systems mounted since the last look, gaps for those mounted again.
  void refresh();

  struct Volume {
    std::shared_ptr<ChangeJournal> journal;
    MountEntry mount;  // the mount the path was reached through
  };
  // The journal of the file system holding `path` (a final link followed); none when it
  // keeps none.
  std::optional<Volume> forPath(const std::string& path);
  size_t count() const;

 private:
  void watchMounts();

  mutable std::mutex mutex_;
  std::string root_;
  JournalStoreLimits limits_;
  std::optional<std::set<std::string>> onlyAt_;
  std::map<std::string, std::shared_ptr<ChangeJournal>> journals_;  // by file system UUID
  struct Mounted {
    std::string uuid;                           // empty: the file system has none
    std::set<std::pair<uint64_t, int>> mounts;  // MountEntry::instance() of each
  };
  std::map<uint64_t, Mounted> mounted_;  // by device, as last seen
  UniqueFd wake_;
  std::thread watcher_;
};

}  // namespace ha::macfs
