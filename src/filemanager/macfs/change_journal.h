#pragma once
// The change journals: for every mounted file system with a UUID, a persistent record of
// which folders changed, each under an ID that only grows (journal_store.h). A journal marks
// the whole file system in a fanotify group (its own, or one the process's journals share,
// read by their owner) and records folder events as paths from the file system's root, so
// all mounts of one file system (btrfs subvolumes, bind mounts) share it: a creation, deletion, move (at both ends), write or attribute change of
// an item records the folder holding it; a change of a folder's own attributes records the
// folder itself; a folder moved somewhere also gets "must rescan" at its new path (what is
// beneath it now was not seen arriving). A write (or a close after writing, the only sign of
// a write through a shared mapping, or an attribute change) of a file with more than one
// link records the folder of every name of it, found through the file's handle in the
// journal's index of multi-link files (link_index.h); where not every name is known, it
// records "must rescan" at the root.
//
// The events of a batch are recorded in the order they happened: folder handles are named
// when the batch is read, and the folder renames of the batch (and of the next batches, for
// what earlier batches named after such a rename) are undone to find where a change was
// when it happened; both that path and the present one are recorded. The records of a turn
// of reads are written together, each once, and a reader pauses between turns (a query
// reads what is queued itself). A file mapped shared and writable when a query comes reads as
// changed (foldersOfMappedFiles()).
//
// Where a journal may have missed something it records "must rescan" for the smallest tree
// it covers (the root when unknown): when it starts, when its file system is mounted again
// after an unmount, when the kernel dropped events or could not be read, and when a record
// could not be written (a full disk, an I/O error). A mark that cannot be written yet is kept
// in memory, handed to every query meanwhile, and written at the next chance. A folder it can
// no longer find gets one at its last known path. The journals' own folder is never recorded.
// Each kind of failure is logged once per journal, with the volume and the errno.
//
// Where fanotify is refused (no group, no mark: the system-wide limit of groups, a kernel
// without folder handles), the journal falls back to inotify watches on every folder of the
// file system (inotify_watch_set.h); they tell that something changed but not where, so any
// change then records "must rescan" at the root.
//
// The store of a file system is "<root>/<fs UUID>/"; the folder's modification time tells
// when the file system was last seen mounted, and a store not seen for the limit's
// `keepUnseen` is removed (with its journal, when one ran). A journal keeps no descriptor on its
// volume, so the volume unmounts freely (but for the inotify fallback, which drops its watches
// with the unmount). fanotify needs CAP_SYS_ADMIN and a kernel that reports folder handles
// with names (5.9). A file system whose journal cannot start at all answers every query as a
// reset history: a new base and no tree.
#include <atomic>
#include <cstdint>
#include <functional>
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
#include "filemanager/macfs/change_watching.h"
#include "filemanager/macfs/fanotify_events.h"
#include "filemanager/macfs/journal_store.h"
#include "filemanager/macfs/link_index.h"
#include "filemanager/macfs/mount_table.h"

namespace ha::macfs {

class InotifyWatchSet;

// The UUID of the file system mounted at `mountPoint`, upper case; none when it has none.
std::optional<std::string> fileSystemUUID(const std::string& mountPoint, const std::string& fsType);

// A fanotify group several journals mark, read by its owner, which hands each journal the
// events of its file system (ChangeJournal::take(), endTurn()); `drain` reads what is queued now.
struct SharedFanotifyGroup {
  int group = -1;
  std::function<void()> drain;
};

class ChangeJournal {
 public:
  // Opens (or starts anew) the store in `storeFolder` and marks the file system of `mount`
  // (with inotify watches where fanotify is refused or `useFanotify` is false). `ownReader`:
  // a thread of its own reads the kernel's events; else the caller polls pollFor() and calls
  // readSome() (the process's journals share one thread). `excluded`: a
  // folder, from the file system's root, whose changes are not recorded. None when the store
  // cannot be opened or no watch can be placed; `why` then says what failed.
  static std::unique_ptr<ChangeJournal> start(const std::string& storeFolder, const MountEntry& mount,
                                              JournalStoreLimits limits, std::optional<std::string> excluded,
                                              bool useFanotify = true, std::string* why = nullptr,
                                              bool ownReader = true, SharedFanotifyGroup shared = {});
  ~ChangeJournal();
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  const std::string& uuid() const { return store_->uuid(); }
  uint64_t oldestRetained() const { return store_->oldestRetained(); }
  // Records what the kernel has queued so far (up to a bound, on a file system busy
  // without pause), then answers the latest ID.
  uint64_t drain();
  // The records with from < ID <= upTo, then, while a "must rescan" mark could not be written
  // yet (or the file system cannot be watched, or the mark was written above `upTo`), that
  // mark under the ID `upTo`.
  std::vector<JournalRecord> recordsBetween(uint64_t from, uint64_t upTo) const;
  // The folders (from the file system's root) holding a name of a file some process has
  // mapped shared and writable now: written through the mapping perhaps, and not told yet.
  std::vector<std::string> foldersOfMappedFiles() const;
  // A "must rescan" record at the root, as after dropped events.
  void noteGap();
  // Whether the journal reads inotify watches in place of fanotify.
  bool watchesWithInotify() const;
  // For a shared reader: the descriptor to poll for reading (-1: none), and how many
  // milliseconds at most to wait before calling readSome() anyway (-1: no limit).
  std::pair<int, int> pollFor() const;
  // Records a few batches of what the kernel has queued, and retries what failed.
  void readSome();
  // The file system was mounted again (now as `mount`): a new mark and a gap.
  bool remount(const MountEntry& mount);
  uint64_t device() const { return device_.load(); }

  // For the owner of a shared group: the file system ID its events of this journal's file
  // system carry; a batch's events of it (in order; complete false: the kernel dropped
  // events); the end of a turn of reads (`empty`: the queue was found empty), which writes the
  // turn's records. detach(): the owner is going, drain() reads no more through it.
  uint64_t fsid() const { return fsid_.load(); }
  void take(const std::vector<FanotifyEvent>& events, bool complete);
  void endTurn(bool empty);
  void detach();

 private:
  ChangeJournal(std::unique_ptr<JournalStore> store, std::optional<std::string> excluded);
  void run();
  // Reads at most `maxBatches` batches; a busy file system queues events faster than they
  // are named, so an unbounded pass would never let go of the lock nor see a stop.
  void readQueued(size_t maxBatches);
  bool marksWithFanotify() const { return group_ || shared_ >= 0; }
  void takeBatch(const std::vector<FanotifyEvent>& events, bool complete);
  void finishTurn(bool empty);
  // The records of one batch of events.
  std::vector<std::pair<uint32_t, std::string>> record(const std::vector<FanotifyEvent>& events, bool complete);
  void append(uint32_t flags, const std::string& path);
  // Writes the records in order, with one write of the store; what cannot be written is kept
  // as a "must rescan" mark.
  void appendAll(std::vector<std::pair<uint32_t, std::string>> records);
  // Writes the kept "must rescan" mark; false while it still cannot be written.
  [[nodiscard]] bool writePending();
  // Logs a failure of this kind once for the journal's life.
  void noteFailure(const std::string& kind, int error);
  // Watches the whole file system at `mount` with inotify; false when not even its root can
  // be watched.
  bool watchWithInotify(const MountEntry& mount);

  std::unique_ptr<JournalStore> store_;
  const std::optional<std::string> excluded_;
  UniqueFd group_, wake_;
  int shared_ = -1;                   // the shared group marked in place of group_
  std::function<void()> drainShared_;  // reads the shared group now
  std::atomic<uint64_t> fsid_{0};
  std::vector<std::pair<uint32_t, std::string>> turn_;  // the records of this turn's batches
  std::thread reader_;
  mutable std::mutex readMutex_;  // one reader of the group at a time; guards what follows
  MountEntry mount_;      // how the file system is reached now
  std::unordered_map<std::string, std::string> lastKnown_;  // folder handle to path from the root
  LinkIndex links_;
  // Files written with more names than the index knew, by handle, with their link count:
  // their folders are marked as the names are told, or all is rescanned once the queue is
  // empty without them.
  std::unordered_map<std::string, uint64_t> unfound_;
  FileSystemMark mark_;  // renames: the kernel reports renames with both places (FAN_RENAME)
  // The records of the batches read since the kernel's queue was last found empty: a rename
  // read later may have happened before they were named. Each with its batch (an index of
  // `carriedMoves_`) and how many of that batch's folder renames came after its event.
  // `carriedMoves_`: the folder renames of those batches, each batch's latest first, as (new
  // path, old path). `unsure_`: some fell out of the bound, so a folder renamed before the
  // queue is found empty again is rescanned at its old path too.
  struct CarriedRecord {
    uint32_t flags;
    std::string path;
    size_t batch;
    size_t movesAfter;
  };
  std::vector<CarriedRecord> carried_;
  std::vector<std::vector<std::pair<std::string, std::string>>> carriedMoves_;
  bool unsure_ = false;
  std::atomic<uint64_t> device_{0};
  std::unique_ptr<InotifyWatchSet> inotify_;  // the fallback, when fanotify is refused
  std::optional<WatchId> tree_;        // its watch of the whole file system
  std::set<std::string> failuresLogged_;

  mutable std::mutex pendingMutex_;  // taken after readMutex_ where both are
  std::optional<std::string> pending_;  // the smallest tree covering what could not be written
  std::optional<JournalRecord> written_;  // the last such mark, once written
  bool blind_ = false;                  // no watch could be placed after a remount: all is unknown
};

// The process's journals, one per file system UUID, marking one fanotify group together, all
// read by one thread that also follows the mount table.
class ChangeJournals {
 public:
  static ChangeJournals& shared();
  ChangeJournals() = default;
  ~ChangeJournals();

  // Keeps the journals in `root` and starts one for every mounted file system with a UUID,
  // then follows later mounts. `onlyAt`, when given, limits them to the file systems with a
  // mount at one of these mount points (tests keep their agents to their own volumes).
  // `followMounts` false leaves the later looks to refresh() and forPath() (a test decides
  // which states of the mounts the journals see). False when the folder cannot be made (the
  // volumes then answer as reset histories).
  bool start(const std::string& root, JournalStoreLimits limits = {},
             std::optional<std::set<std::string>> onlyAt = std::nullopt, bool followMounts = true);
  void stop();
  // Journals for file systems mounted since the last look, gaps for those mounted again.
  void refresh();

  // Makes the journals started later use inotify watches in place of fanotify (as where
  // fanotify is refused).
  void refuseFanotify() { useFanotify_ = false; }

  struct Volume {
    std::shared_ptr<ChangeJournal> journal;  // none: its journal could not start
    MountEntry mount;                        // the mount the path was reached through
    std::string resetID;                     // without a journal: the identifier of its reset history
  };
  // The journal of the file system holding `path` (a final link followed); none when it
  // keeps none (no UUID, not chosen).
  std::optional<Volume> forPath(const std::string& path);
  size_t count() const;

 private:
  // The one thread of the journals: reads every journal's events and, with `followMounts`,
  // follows the mount table.
  void serve(bool followMounts);
  // Tells the thread that the set of journals changed.
  void poke();
  // Reads up to `maxBatches` batches of the shared group and hands each journal its events.
  void readShared(size_t maxBatches);
  // Stamps the stores of the file systems mounted now (or until now: `left`) as seen, and
  // removes those not seen for the limit. Under mutex_; the journals removed are handed back
  // to be ended outside it.
  std::vector<std::shared_ptr<ChangeJournal>> keepStoresSeen(const std::set<std::string>& left);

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
  std::map<std::string, std::string> failed_;  // file system UUID to the identifier of its reset history
  bool useFanotify_ = true;
  UniqueFd wake_, poked_;
  std::thread server_;
  // The fanotify group every journal marks (none: each journal tries its own, then inotify).
  // groupRead_: one reader at a time, taken before mutex_ and before a journal's locks.
  std::mutex groupRead_;
  UniqueFd group_;
};

}  // namespace ha::macfs
