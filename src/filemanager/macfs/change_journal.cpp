// The change journals over fanotify (change_journal.h).
#include "filemanager/macfs/change_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/console_log.h"
#include "base/guid.h"
#include "filemanager/macfs/inotify_watch_set.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/writable_mappings.h"
#include "platform/volume_facts.h"

namespace ha::macfs {
namespace {


// How handles of the file system are turned into paths from its root in one batch: through
// an open folder, with what the kernel puts before the path taken off and the mount's root
// put in its place.
struct Reach {
  UniqueFd fd;
  std::string strip;   // the mount point the kernel names the path through
  std::string prefix;  // the mount's root on its file system
  std::optional<std::string> fromRoot(const std::string& resolved) const {
    std::string rest;
    if (strip.empty() || strip == "/") {
      rest = resolved;
    } else if (isAtOrBeneath(resolved, strip)) {
      rest = resolved.substr(strip.size());
    } else {
      return std::nullopt;
    }
    const bool wholePrefix = prefix.empty() || prefix == "/";
    if (rest.empty() || rest == "/") return wholePrefix ? std::string(1, '/') : prefix;
    return wholePrefix ? rest : prefix + rest;
  }
};

// A mount showing the whole file system when there is one; for btrfs, else, the top-level
// subvolume mounted detached; else any mount of it, with its root put before the paths.
Reach reachFileSystem(const MountEntry& known) {
  const MountTable table = MountTable::current();
  Reach r;
  const MountEntry* mount = table.forVolume(known.device);
  if (mount && mount->root == "/") {
    r.fd.reset(::open(mount->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    r.strip = mount->mountPoint;
    return r;
  }
  if (known.fsType == "btrfs") {
    r.fd.reset(openBtrfsTopLevel(known.source));
    if (r.fd) return r;
  }
  if (mount) {
    r.fd.reset(::open(mount->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    r.strip = mount->mountPoint;
    r.prefix = mount->root;
  }
  return r;
}

constexpr size_t kMaxKnownFolders = 1 << 16;

bool isDirentEvent(uint64_t mask) { return mask & (FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO); }

// The deepest folder holding both paths (from the root: "/a/b").
std::string commonFolder(const std::string& a, const std::string& b) {
  const auto x = pathComponents(a), y = pathComponents(b);
  std::string out = "/";
  for (size_t i = 0; i < x.size() && i < y.size() && x[i] == y[i]; ++i) out = joinPath(out, x[i]);
  return out;
}

// The deepest folder of `path` that a record can hold.
std::string recordablePath(std::string path) {
  while (path.size() > kJournalMaxPathBytes) path = splitPath(path).parent;
  return path;
}

// The records of one batch, each once, in the order first given.
class RecordBatch {
 public:
  void add(uint32_t flags, std::string path) {
    if (seen_.emplace(flags, path).second) records_.emplace_back(flags, std::move(path));
  }
  size_t size() const { return records_.size(); }
  const std::vector<std::pair<uint32_t, std::string>>& records() const { return records_; }
  std::vector<std::pair<uint32_t, std::string>> take() { return std::move(records_); }

 private:
  std::vector<std::pair<uint32_t, std::string>> records_;
  std::set<std::pair<uint32_t, std::string>> seen_;
};

// Folder renames, latest first, as (new path, old path).
using MoveList = std::vector<std::pair<std::string, std::string>>;

// A path as it is after the latest `latest` renames of `moves` (all by default) becomes the
// path as it was before them.
std::string undoMoves(const MoveList& moves, std::string path, size_t latest = SIZE_MAX) {
  for (size_t i = 0; i < moves.size() && i < latest; ++i)
    if (isAtOrBeneath(path, moves[i].first)) path = moves[i].second + path.substr(moves[i].first.size());
  return path;
}

// Folder renames of a batch, latest first, to undo: a path as it is after them becomes the
// path as it was before them.
class FolderMoves {
 public:
  void add(std::string to, std::string from) { moves_.emplace_back(std::move(to), std::move(from)); }
  bool empty() const { return moves_.empty(); }
  size_t size() const { return moves_.size(); }
  const MoveList& list() const { return moves_; }
  std::string undo(std::string path) const { return undoMoves(moves_, std::move(path)); }

 private:
  MoveList moves_;
};

// How many records of the batches read since the queue was last empty are kept to undo a
// later rename on.
constexpr size_t kMaxCarried = 1 << 16;

// What changes a file for every name it has.
constexpr uint64_t kWrites = FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB;

// How often a journal without fanotify reads its inotify watches, and one with a mark it
// could not write yet tries again.
constexpr int kRetryMilliseconds = 1000;
constexpr int kSeenStampMilliseconds = 3600 * 1000;
// How long a reader waits after a turn before reading a journal's events again: far less than
// the kernel's queue (16,384 events) takes to fill, and a query reads what is queued anyway.
constexpr int kPaceMilliseconds = 50;

}  // namespace

std::optional<std::string> fileSystemUUID(const std::string& mountPoint, const std::string& fsType) {
  auto text = fileSystemUUIDOf(mountPoint, fsType);
  if (text)
    for (char& c : *text) c = char(std::toupper(uint8_t(c)));
  return text;
}

// ---- One journal ----

// The reader lets go of the lock (and looks for a stop) after this many batches; a drain
// reads up to the larger bound, so it ends even while the file system never rests.
constexpr size_t kBatchesPerTurn = 4;
constexpr size_t kDrainBatches = 256;

ChangeJournal::ChangeJournal(std::unique_ptr<JournalStore> store, std::optional<std::string> excluded)
    : store_(std::move(store)), excluded_(std::move(excluded)) {}

std::unique_ptr<ChangeJournal> ChangeJournal::start(const std::string& storeFolder, const MountEntry& mount,
                                                    JournalStoreLimits limits, std::optional<std::string> excluded,
                                                    bool useFanotify, std::string* why, bool ownReader,
                                                    SharedFanotifyGroup shared) {
  auto fail = [&](const std::string& what, int error) -> std::unique_ptr<ChangeJournal> {
    if (why) *why = what + " (errno " + std::to_string(error) + ": " + std::strerror(error) + ")";
    return nullptr;
  };
  errno = 0;
  auto store = JournalStore::open(storeFolder, limits);
  if (!store) return fail("its store in " + storeFolder + " cannot be opened", errno ? errno : EIO);
  std::unique_ptr<ChangeJournal> journal(new ChangeJournal(std::move(store), std::move(excluded)));
  journal->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!journal->wake_) return fail("no event descriptor", errno);
  {
    std::lock_guard lock(journal->readMutex_);
    journal->mount_ = mount;
    journal->device_ = mount.device;
    int refused = EPERM;
    if (useFanotify && shared.group >= 0) {
      if (markFileSystem(shared.group, mount.mountPoint, mount, &journal->mark_)) {
        journal->shared_ = shared.group;
        journal->drainShared_ = std::move(shared.drain);
        journal->fsid_ = journal->mark_.fsid;
      } else {
        refused = errno;
      }
    } else if (useFanotify) {
      // The target's own handle lets a batch name folders that are gone by the time it is read.
      for (unsigned report : {unsigned(FAN_REPORT_DFID_NAME_TARGET), unsigned(FAN_REPORT_DFID_NAME)}) {
        journal->group_.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | report,
                                              O_RDONLY | O_CLOEXEC | O_LARGEFILE));
        if (journal->group_) break;
      }
      refused = errno;
      if (journal->group_ && !markFileSystem(journal->group_.get(), mount.mountPoint, mount, &journal->mark_)) {
        refused = errno;
        journal->group_.reset();
      }
    }
    if (!journal->marksWithFanotify()) {
      if (!journal->watchWithInotify(mount)) return fail("neither fanotify nor inotify can watch it", errno);
      logError("The change journal of the volume at %s cannot use fanotify (errno %d: %s): it watches the volume "
               "with inotify instead, and any change there marks the whole volume for a rescan.",
               mount.mountPoint.c_str(), refused, std::strerror(refused));
    }
    journal->append(kJournalMustRescan, "/");  // whatever happened while no journal ran
  }
  if (ownReader) journal->reader_ = std::thread([j = journal.get()] { j->run(); });
  return journal;
}

bool ChangeJournal::watchWithInotify(const MountEntry& mount) {
  if (!inotify_) inotify_ = InotifyWatchSet::open(/*useFeed=*/false, /*mayOpenByHandle=*/false);
  if (!inotify_) return false;
  if (tree_) inotify_->unwatch(*tree_);
  // The journal's own folder, through this mount: its writes would read as changes.
  std::string own;
  if (excluded_ && isAtOrBeneath(*excluded_, mount.root))
    own = mount.root == "/" ? joinPath(mount.mountPoint, excluded_->substr(1))
                            : mount.mountPoint + excluded_->substr(mount.root.size());
  tree_ = inotify_->watchTreeExcept(mount.mountPoint, own);
  return tree_.has_value();
}

bool ChangeJournal::watchesWithInotify() const {
  std::lock_guard lock(readMutex_);
  return !marksWithFanotify();
}

ChangeJournal::~ChangeJournal() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
}

bool ChangeJournal::remount(const MountEntry& mount) {
  std::lock_guard lock(readMutex_);
  mount_ = mount;
  device_ = mount.device;
  bool watched = false;
  if (marksWithFanotify()) {
    watched = markFileSystem(group_ ? group_.get() : shared_, mount.mountPoint, mount, &mark_);
    fsid_ = mark_.fsid;
    if (!watched) {
      noteFailure("marking the file system again", errno);
      group_.reset();
      shared_ = -1;
    }
  }
  if (!watched) watched = watchWithInotify(mount);
  if (!watched) noteFailure("watching the file system again", errno);
  {
    std::lock_guard pending(pendingMutex_);
    blind_ = !watched;
  }
  lastKnown_.clear();  // handles of another device number mean nothing now
  links_.clear();
  unfound_.clear();
  append(kJournalMustRescan, "/");
  return watched;
}

void ChangeJournal::noteGap() {
  std::lock_guard lock(readMutex_);
  append(kJournalMustRescan, "/");
}

uint64_t ChangeJournal::drain() {
  std::function<void()> shared;
  {
    std::lock_guard lock(readMutex_);
    shared = drainShared_;
  }
  if (shared) shared();  // hands this journal its events, without its lock held
  {
    std::lock_guard lock(readMutex_);
    readQueued(kDrainBatches);
  }
  return store_->lastID();
}

std::vector<JournalRecord> ChangeJournal::recordsBetween(uint64_t from, uint64_t upTo) const {
  auto records = store_->recordsBetween(from, upTo);
  std::lock_guard lock(pendingMutex_);
  if (blind_)
    records.push_back({upTo, kJournalMustRescan, "/"});
  else if (pending_)
    records.push_back({upTo, kJournalMustRescan, *pending_});
  else if (written_ && written_->id > upTo)  // written since the caller took its last ID
    records.push_back({upTo, kJournalMustRescan, written_->path});
  return records;
}

std::vector<std::string> ChangeJournal::foldersOfMappedFiles() const {
  std::vector<std::string> folders;
  const uint64_t fsid = fsid_.load();
  if (!fsid) return folders;
  const std::vector<std::string> files = filesMappedForWriting(fsid);
  if (files.empty()) return folders;
  std::lock_guard lock(readMutex_);
  Reach reach = reachFileSystem(mount_);
  if (!reach.fd) return {"/"};
  auto add = [&](const std::string& handle, bool folder) {
    if (auto resolved = resolveHandle(reach.fd.get(), handle))
      if (auto path = reach.fromRoot(*resolved)) folders.push_back(folder ? *path : splitPath(*path).parent);
  };
  for (const std::string& file : files) {
    add(file, false);
    if (links_.hasOtherNames(file))
      for (const LinkIndex::Name& name : links_.namesOf(file)) add(name.first, true);
  }
  return folders;
}

void ChangeJournal::noteFailure(const std::string& kind, int error) {
  if (!failuresLogged_.insert(kind).second) return;
  logError("The change journal of the volume at %s (%s) failed %s (errno %d: %s); what it may have missed will be "
           "rescanned.",
           mount_.mountPoint.c_str(), store_->uuid().c_str(), kind.c_str(), error, std::strerror(error));
}

std::pair<int, int> ChangeJournal::pollFor() const {
  std::lock_guard lock(readMutex_);
  std::lock_guard pending(pendingMutex_);
  return {group_ ? group_.get() : -1, inotify_ || pending_ ? kRetryMilliseconds : -1};
}

void ChangeJournal::readSome() {
  std::lock_guard lock(readMutex_);
  readQueued(kBatchesPerTurn);
}

void ChangeJournal::run() {
  for (bool paced = false;; paced = true) {
    // A pause after each turn lets the next batches gather, so each turn writes once for many.
    pollfd stop{wake_.get(), POLLIN, 0};
    if (paced && ::poll(&stop, 1, kPaceMilliseconds) > 0) return;
    const auto [group, timeout] = pollFor();
    pollfd fds[2] = {{group, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    readSome();
  }
}

void ChangeJournal::readQueued(size_t maxBatches) {
  (void)writePending();  // a failure is noted there, and the mark stays pending for the next try
  if (inotify_ && tree_) {
    const WatchReport report = inotify_->drain();
    if (report.changedTrees.count(*tree_)) append(kJournalMustRescan, "/");
    if (inotify_->treeMissesFolders(*tree_)) {
      noteFailure("watching every folder with inotify", ENOSPC);
      std::lock_guard pending(pendingMutex_);
      blind_ = true;  // changes in the folders it could not watch go unseen
    }
  }
  if (!group_) return;
  std::vector<char> buffer(256 * 1024);
  std::vector<FanotifyEvent> events;
  for (size_t batch = 0; batch < maxBatches; ++batch) {
    const ssize_t n = ::read(group_.get(), buffer.data(), buffer.size());
    if (n <= 0) {
      const int error = n < 0 ? errno : 0;
      if (error == EINTR) continue;
      if (error != EAGAIN && error) {
        noteFailure("reading the kernel's events", error);
        turn_.emplace_back(kJournalMustRescan, "/");
      }
      finishTurn(error == EAGAIN);
      return;
    }
    events.clear();
    const bool complete = parseFanotifyBatch(buffer.data(), n, events);
    takeBatch(events, complete);
  }
  finishTurn(false);
}

void ChangeJournal::take(const std::vector<FanotifyEvent>& events, bool complete) {
  std::lock_guard lock(readMutex_);
  takeBatch(events, complete);
}

void ChangeJournal::endTurn(bool empty) {
  std::lock_guard lock(readMutex_);
  finishTurn(empty);
}

void ChangeJournal::takeBatch(const std::vector<FanotifyEvent>& events, bool complete) {
  if (!complete) noteFailure("keeping up with the kernel's event queue, which overflowed", ENOBUFS);
  for (auto& record : record(events, complete)) turn_.push_back(std::move(record));
}

void ChangeJournal::finishTurn(bool empty) {
  if (empty) {  // nothing more queued: every rename and link before the batches read is in them
    carried_.clear();
    carriedMoves_.clear();
    unsure_ = false;
    if (!unfound_.empty()) turn_.emplace_back(kJournalMustRescan, "/");  // names of written files that may be anywhere
    unfound_.clear();
  }
  RecordBatch records;  // each once
  for (auto& [flags, path] : turn_) records.add(flags, std::move(path));
  turn_.clear();
  appendAll(records.take());
}

void ChangeJournal::detach() {
  std::lock_guard lock(readMutex_);
  drainShared_ = nullptr;
}

bool ChangeJournal::writePending() {
  std::string path;
  {
    std::lock_guard lock(pendingMutex_);
    if (!pending_) return true;
    path = *pending_;
  }
  int error = 0;
  const uint64_t id = store_->append(kJournalMustRescan, path, &error);
  if (!id) {
    if (error) noteFailure("writing its records", error);
    return false;
  }
  std::lock_guard lock(pendingMutex_);
  pending_.reset();
  written_ = JournalRecord{id, kJournalMustRescan, path};
  return true;
}

void ChangeJournal::append(uint32_t flags, const std::string& path) { appendAll({{flags, path}}); }

void ChangeJournal::appendAll(std::vector<std::pair<uint32_t, std::string>> records) {
  std::erase_if(records, [&](const auto& r) { return excluded_ && isAtOrBeneath(r.second, *excluded_); });
  for (auto& [flags, path] : records)
    if (path.size() > kJournalMaxPathBytes) {
      noteFailure("recording a path too long for a record", ENAMETOOLONG);
      flags = kJournalMustRescan;
      path = recordablePath(path);
    }
  if (records.empty()) return;
  int error = 0;
  if (writePending() && store_->appendAll(records, &error)) return;
  // Not written: a "must rescan" mark of the smallest tree holding these and what was lost
  // before, kept until it can be written.
  if (error) noteFailure("writing its records", error);
  std::lock_guard lock(pendingMutex_);
  for (const auto& [flags, path] : records) pending_ = pending_ ? commonFolder(*pending_, path) : path;
}

std::vector<std::pair<uint32_t, std::string>> ChangeJournal::record(const std::vector<FanotifyEvent>& events,
                                                                    bool complete) {
  RecordBatch batch;
  if (!complete) {
    batch.add(kJournalMustRescan, "/");
    links_.clear();  // names may have come and gone unseen
    unfound_.clear();
  }
  Reach reach = events.empty() ? Reach{} : reachFileSystem(mount_);
  // Folders named by the kernel now; then, for the rest, by the events of the batch that
  // created, deleted or moved them (the target handle under its folder and name).
  std::unordered_map<std::string, std::string> paths;
  auto name = [&](const std::string& handle) {
    if (handle.empty() || paths.count(handle) || !reach.fd) return;
    if (auto resolved = resolveHandle(reach.fd.get(), handle))
      if (auto p = reach.fromRoot(*resolved)) paths[handle] = *p;
  };
  for (const FanotifyEvent& e : events) {
    name(e.handle);
    name(e.newHandle);
  }
  nameEventTargets(events, paths);
  if (lastKnown_.size() + paths.size() > kMaxKnownFolders) lastKnown_.clear();
  for (const auto& [handle, path] : paths) lastKnown_[handle] = path;

  // Where a folder is now: named by the kernel, else as last known. A folder the kernel no
  // longer finds was deleted (a moved one is still found): its last known path is exact. The
  // events of a tree's removal can come in several batches.
  auto folderNow = [&](const std::string& handle) -> std::optional<std::pair<std::string, uint32_t>> {
    if (auto dir = paths.find(handle); dir != paths.end()) return std::pair{dir->second, 0u};
    if (auto known = lastKnown_.find(handle); known != lastKnown_.end())
      return std::pair{known->second, reach.fd ? 0u : kJournalMustRescan};
    return std::nullopt;
  };

  // The names files got and lost, in order; a write sees the names its file had then.
  std::unordered_map<size_t, std::set<LinkIndex::Name>> namesAtWrite;  // by event
  for (size_t i = 0; i < events.size(); ++i) {
    const FanotifyEvent& e = events[i];
    if ((e.mask & FAN_ONDIR) || e.target.empty() || e.name.empty() || e.name == "." || (e.mask & FAN_RENAME)) continue;
    if (e.mask & (FAN_CREATE | FAN_MOVED_TO)) links_.arrived(e.target, {e.handle, e.name});
    if ((e.mask & kWrites) && links_.hasOtherNames(e.target)) namesAtWrite[i] = links_.namesOf(e.target);
    if (e.mask & (FAN_DELETE | FAN_MOVED_FROM)) links_.left(e.target, {e.handle, e.name});
  }

  // Latest first: each folder rename seen is undone for the events before it.
  FolderMoves moves;
  std::unordered_map<std::string, std::optional<struct stat>> looked;  // files whose link count was looked up
  // For each record of the batch: how many of its renames came after the event it records.
  std::vector<size_t> movesAfter;
  auto tag = [&](size_t count) { movesAfter.resize(batch.size(), count); };
  size_t movesAtEvent = 0;
  for (size_t i = events.size(); i-- > 0;) {
    tag(movesAtEvent);
    movesAtEvent = moves.size();
    const FanotifyEvent& e = events[i];
    if (e.mask & FAN_RENAME) {
      if (!(e.mask & FAN_ONDIR)) continue;
      auto from = folderNow(e.handle), to = folderNow(e.newHandle);
      if (!from || !to) {
        batch.add(kJournalMustRescan, "/");  // where the folder was cannot be told
        continue;
      }
      const std::string was = joinPath(moves.undo(from->first), e.name);
      if (unsure_) batch.add(kJournalMustRescan, was);
      moves.add(joinPath(moves.undo(to->first), e.newName), was);
      continue;
    }
    const auto now = folderNow(e.handle);
    if (!now) {
      batch.add(kJournalMustRescan, "/");
      continue;
    }
    const uint32_t flags = now->second;
    const bool self = e.name.empty() || e.name == ".";
    for (const std::string& folder : {moves.undo(now->first), now->first}) {
      if (self) {
        batch.add(flags, folder);  // the folder's own attributes
        continue;
      }
      // An entry made, removed or moved, or a file written or changed: its folder. A folder's
      // own attributes: the folder.
      batch.add(flags, (e.mask & FAN_ONDIR) && !isDirentEvent(e.mask) ? joinPath(folder, e.name) : folder);
      if ((e.mask & FAN_ONDIR) && (e.mask & FAN_MOVED_TO)) batch.add(kJournalMustRescan, joinPath(folder, e.name));
      // Without rename events the batch's folder moves cannot be undone: the old place is rescanned.
      if (!mark_.renames && (e.mask & FAN_ONDIR) && (e.mask & FAN_MOVED_FROM))
        batch.add(kJournalMustRescan, joinPath(folder, e.name));
    }
    if (self || (e.mask & FAN_ONDIR) || e.target.empty() || !(e.mask & kWrites) || !reach.fd) continue;

    // A file written: the folders of its other names, where they were then and are now.
    auto then = namesAtWrite.find(i);
    if (then == namesAtWrite.end() && !links_.needsLinkCount(e.target)) continue;
    auto [item, fresh] = looked.try_emplace(e.target);
    if (fresh) item->second = statOfHandle(reach.fd.get(), e.target);
    std::set<LinkIndex::Name> names = then == namesAtWrite.end() ? std::set<LinkIndex::Name>{} : then->second;
    const uint64_t links = item->second ? uint64_t(item->second->st_nlink) : 0;
    size_t found = 0;
    if (item->second) {
      const auto& known = links_.wroteThrough(e.target, {e.handle, e.name}, links);
      if (links > 1) {
        names.insert(known.begin(), known.end());
        std::vector<LinkIndex::Name> stale;
        for (const LinkIndex::Name& n : names)
          if (nameHoldsItem(reach.fd.get(), n.first, n.second, *item->second)) ++found;
          else stale.push_back(n);
        for (const LinkIndex::Name& n : stale) links_.left(e.target, n);
      }
    }
    for (const LinkIndex::Name& n : names) {
      name(n.first);
      if (auto folder = folderNow(n.first)) {
        batch.add(folder->second, moves.undo(folder->first));
        batch.add(folder->second, folder->first);
      }
    }
    // Names not known yet: made since and told in a batch still queued, or made before the
    // journal ran (or fallen out of its index) and then anywhere.
    if (links > 1 && found < links) unfound_[e.target] = links;
  }
  tag(movesAtEvent);
  // Names of written files told in this batch.
  for (auto it = unfound_.begin(); it != unfound_.end();) {
    const auto& [file, links] = *it;
    size_t found = 0;
    if (links_.hasOtherNames(file))
      for (const LinkIndex::Name& n : links_.namesOf(file)) {
        name(n.first);
        if (auto folder = folderNow(n.first)) {
          batch.add(folder->second, folder->first);
          ++found;
        }
      }
    it = found >= links ? unfound_.erase(it) : std::next(it);
  }
  // What earlier batches named after a rename of this one happened: its path before, and
  // where it was when its event happened, before the renames of the batches between too and
  // those of its own batch that came after it (read before this batch, they could not be
  // undone on a path that still showed this batch's).
  if (!moves.empty())
    for (const CarriedRecord& carried : carried_) {
      std::string was = moves.undo(carried.path);
      if (was == carried.path) continue;
      batch.add(carried.flags, was);
      for (size_t b = carriedMoves_.size(); b-- > carried.batch + 1;) was = undoMoves(carriedMoves_[b], std::move(was));
      batch.add(carried.flags, undoMoves(carriedMoves_[carried.batch], std::move(was), carried.movesAfter));
    }
  tag(0);  // those: no rename of this batch is to be undone on them again

  if (carried_.size() + batch.size() > kMaxCarried) {
    carried_.clear();
    carriedMoves_.clear();
    unsure_ = true;
  } else {
    const auto& records = batch.records();
    for (size_t r = 0; r < records.size(); ++r)
      carried_.push_back({records[r].first, records[r].second, carriedMoves_.size(), movesAfter[r]});
    carriedMoves_.push_back(moves.list());
  }
  return batch.take();
}

// ---- The process's journals ----

ChangeJournals& ChangeJournals::shared() {
  static auto* journals = new ChangeJournals;  // never destroyed: command threads may outlive main
  return *journals;
}

ChangeJournals::~ChangeJournals() { stop(); }

bool ChangeJournals::start(const std::string& root, JournalStoreLimits limits,
                           std::optional<std::set<std::string>> onlyAt, bool followMounts) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // Without the folder no journal can start; the volumes are still followed, each answering
  // as a reset history.
  const bool made = std::filesystem::is_directory(root, ec);
  if (made) ::chmod(root.c_str(), 0700);
  {
    std::lock_guard lock(mutex_);
    if (!root_.empty()) return made;
    root_ = root;
    limits_ = limits;
    onlyAt_ = std::move(onlyAt);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    poked_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // One group for every journal (the system has few): the target's own handle lets a batch
    // name folders that are gone by the time it is read.
    if (useFanotify_)
      for (unsigned report : {unsigned(FAN_REPORT_DFID_NAME_TARGET), unsigned(FAN_REPORT_DFID_NAME)}) {
        group_.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | report,
                                     O_RDONLY | O_CLOEXEC | O_LARGEFILE));
        if (group_) break;
      }
  }
  refresh();
  server_ = std::thread([this, followMounts] { serve(followMounts); });
  return made;
}

void ChangeJournals::stop() {
  if (server_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    server_.join();
  }
  std::map<std::string, std::shared_ptr<ChangeJournal>> ending;
  std::vector<std::shared_ptr<ChangeJournal>> pruned;
  {
    std::lock_guard lock(mutex_);
    if (!root_.empty()) pruned = keepStoresSeen({});  // the volumes mounted were seen until now
    ending.swap(journals_);
    mounted_.clear();
    failed_.clear();
    root_.clear();
  }
  for (const auto& [uuid, journal] : ending) journal->detach();
  std::lock_guard reading(groupRead_);
  group_.reset();
}

void ChangeJournals::poke() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(poked_.get(), &one, sizeof one);
}

void ChangeJournals::serve(bool followMounts) {
  using Clock = std::chrono::steady_clock;
  UniqueFd table(followMounts ? ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC) : -1);
  std::vector<char> sink(64 * 1024);
  bool arm = true;
  auto lastLook = Clock::now(), lastRetry = Clock::now();
  std::vector<std::shared_ptr<ChangeJournal>> journals;
  auto lastShared = Clock::now() - std::chrono::milliseconds(kPaceMilliseconds);
  std::vector<pollfd> fds;
  for (;;) {
    if (table && arm) {  // reading the table to its end arms the next notice
      ::lseek(table.get(), 0, SEEK_SET);
      while (::read(table.get(), sink.data(), sink.size()) > 0) {
      }
      arm = false;
    }
    journals.clear();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [uuid, journal] : journals_) journals.push_back(journal);
    }
    // The shared group, left to gather its next batches for a pause after each turn.
    const int since = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastShared).count());
    const bool rested = since >= kPaceMilliseconds;
    fds = {{wake_.get(), POLLIN, 0},
           {poked_.get(), POLLIN, 0},
           {table ? table.get() : -1, POLLPRI, 0},
           {rested ? group_.get() : -1, POLLIN, 0}};
    // Hourly without a mount change too: the stores of the volumes mounted are stamped seen.
    int timeout = table ? kSeenStampMilliseconds : -1;
    if (!rested && group_) {
      const int pause = kPaceMilliseconds - since;
      timeout = timeout < 0 ? pause : std::min(timeout, pause);
    }
    for (const auto& journal : journals) {
      const auto [fd, wait] = journal->pollFor();
      fds.push_back({fd, POLLIN, 0});
      if (wait >= 0) timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(poked_.get(), &count, sizeof count);
    }
    const bool retry = Clock::now() - lastRetry >= std::chrono::milliseconds(kRetryMilliseconds);
    if (retry) lastRetry = Clock::now();
    if (fds[3].revents) {
      readShared(kBatchesPerTurn);
      lastShared = Clock::now();
    }
    for (size_t i = 0; i < journals.size(); ++i)
      if (fds[4 + i].revents || (retry && journals[i]->pollFor().second >= 0)) journals[i]->readSome();
    if (table && (fds[2].revents || Clock::now() - lastLook >= std::chrono::milliseconds(kSeenStampMilliseconds))) {
      lastLook = Clock::now();
      arm = true;
      refresh();
    }
  }
}

void ChangeJournals::readShared(size_t maxBatches) {
  std::lock_guard reading(groupRead_);
  if (!group_) return;
  std::unordered_map<uint64_t, std::shared_ptr<ChangeJournal>> byFileSystem;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, journal] : journals_)
      if (!journal->watchesWithInotify()) byFileSystem[journal->fsid()] = journal;
  }
  std::vector<char> buffer(256 * 1024);
  std::vector<FanotifyEvent> events;
  std::unordered_map<uint64_t, std::vector<FanotifyEvent>> split;
  bool empty = false;
  for (size_t batch = 0; batch < maxBatches; ++batch) {
    const ssize_t n = ::read(group_.get(), buffer.data(), buffer.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      empty = n < 0 && errno == EAGAIN;
      if (!empty)  // the group cannot be read: what it held is lost for every journal
        for (const auto& [fsid, journal] : byFileSystem) journal->take({}, false);
      break;
    }
    events.clear();
    const bool complete = parseFanotifyBatch(buffer.data(), n, events);
    split.clear();
    for (FanotifyEvent& e : events) split[e.fsid].push_back(std::move(e));
    for (const auto& [fsid, journal] : byFileSystem)
      if (auto mine = split.find(fsid); mine != split.end() || !complete)
        journal->take(mine != split.end() ? mine->second : std::vector<FanotifyEvent>{}, complete);
  }
  for (const auto& [fsid, journal] : byFileSystem) journal->endTurn(empty);
}

void ChangeJournals::refresh() {
  const MountTable table = MountTable::current();
  std::vector<std::shared_ptr<ChangeJournal>> ending;  // ended after the lock is let go
  std::lock_guard lock(mutex_);
  if (root_.empty()) return;
  // The journals' own folder, from the root of the file system it is on.
  std::optional<std::pair<uint64_t, std::string>> own;
  struct statx x {};
  if (::statx(AT_FDCWD, root_.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &x) == 0)
    if (const MountEntry* m = table.byMountID(int(x.stx_mnt_id)); m && isAtOrBeneath(root_, m->mountPoint)) {
      std::string rest = m->mountPoint == "/" ? root_ : root_.substr(m->mountPoint.size());
      own.emplace(m->device, m->root == "/" ? rest : m->root + rest);
    }

  // The mounts of each device now; a device none of whose earlier mounts is left was
  // unmounted meanwhile, however quickly it came back (under the same device number, and
  // with the same 32-bit mount IDs, the kernel hands both out again).
  std::map<uint64_t, std::set<std::pair<uint64_t, int>>> mounts;
  std::set<uint64_t> chosen;
  for (const MountEntry& e : table.entries()) {
    mounts[e.device].insert(e.instance());
    if (!onlyAt_ || onlyAt_->count(e.mountPoint)) chosen.insert(e.device);
  }
  std::map<uint64_t, Mounted> now;
  bool changed = false;
  // Whether a mount seen on `device` before is still there: the device number alone may be
  // another volume's by now (a loop device detached and attached to another image).
  auto stillMounted = [&](uint64_t device) {
    auto current = mounts.find(device);
    auto known = mounted_.find(device);
    if (current == mounts.end() || known == mounted_.end()) return false;
    for (const auto& instance : known->second.mounts)
      if (current->second.count(instance)) return true;
    return false;
  };
  for (const auto& [device, instances] : mounts) {
    const MountEntry* mount = table.forVolume(device);
    // Local file systems on block devices only: asking a network mount may hang. A
    // read-only file system (an image, a snapshot mounted to be read) never changes.
    if (!mount || mount->source.rfind("/dev/", 0) != 0 || !chosen.count(device) || mount->fileSystemReadOnly())
      continue;
    if (auto known = mounted_.find(device); known != mounted_.end()) {
      bool stayed = false;
      for (const auto& instance : known->second.mounts) stayed = stayed || instances.count(instance);
      if (stayed) {
        now[device] = {known->second.uuid, instances};
        continue;
      }
    }
    auto uuid = fileSystemUUID(mount->mountPoint, mount->fsType);
    // A snapshot or copy of a journaled volume mounted beside it carries the volume's UUID:
    // it gets no journal, nor takes the volume's (its history is not the volume's).
    auto it = uuid ? journals_.find(*uuid) : journals_.end();
    if (it != journals_.end() && it->second->device() != device && stillMounted(it->second->device())) uuid.reset();
    now[device] = {uuid.value_or(""), instances};
    if (!uuid) continue;
    changed = true;  // the shared thread polls a new journal, or a journal's new descriptor
    if (it != journals_.end()) {
      it->second->remount(*mount);
      continue;
    }
    std::optional<std::string> excluded;
    if (own && own->first == device) excluded = own->second;
    std::string why;
    // Without the shared group no journal makes a group of its own: the system's groups are few.
    auto journal = ChangeJournal::start(root_ + "/" + *uuid, *mount, limits_, excluded, useFanotify_ && group_, &why,
                                        /*ownReader=*/false,
                                        {group_ ? group_.get() : -1, [this] { readShared(kDrainBatches); }});
    if (journal) {
      journals_[*uuid] = std::move(journal);
      failed_.erase(*uuid);
    } else if (!failed_.count(*uuid)) {
      // Every query of the volume answers as a reset history, under an identifier of this run.
      failed_[*uuid] = generateGUID();
      logError("The change journal of the volume at %s (%s) cannot start: %s. Every history query there answers "
               "as a reset history (a new base: everything changed).",
               mount->mountPoint.c_str(), uuid->c_str(), why.c_str());
    }
  }
  std::set<std::string> left;
  for (const auto& [device, m] : mounted_)
    if (!now.count(device) && !m.uuid.empty()) left.insert(m.uuid);
  mounted_ = std::move(now);
  ending = keepStoresSeen(left);
  if (changed || !ending.empty()) poke();
}

std::vector<std::shared_ptr<ChangeJournal>> ChangeJournals::keepStoresSeen(const std::set<std::string>& left) {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  std::set<std::string> present = left;
  for (const auto& [device, m] : mounted_)
    if (!m.uuid.empty()) present.insert(m.uuid);
  std::vector<std::shared_ptr<ChangeJournal>> ending;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    std::error_code e;
    if (entry.is_symlink(e) || !entry.is_directory(e)) continue;
    const std::string uuid = entry.path().filename().string();
    if (present.count(uuid)) {
      fs::last_write_time(entry.path(), now, e);
      continue;
    }
    const auto seen = fs::last_write_time(entry.path(), e);
    if (e || now - seen < limits_.keepUnseen) continue;
    if (auto j = journals_.find(uuid); j != journals_.end()) {
      ending.push_back(std::move(j->second));
      journals_.erase(j);
    }
    fs::remove_all(entry.path(), e);
    logf("Removed the change journal of a volume not mounted for %lld days: %s",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::hours>(limits_.keepUnseen).count() / 24),
         uuid.c_str());
  }
  return ending;
}

std::optional<ChangeJournals::Volume> ChangeJournals::forPath(const std::string& path) {
  struct statx x {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &x) != 0 || !(x.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const MountTable table = MountTable::current();
    const MountEntry* mount = table.byMountID(int(x.stx_mnt_id));
    if (!mount) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (root_.empty()) return std::nullopt;
      // A mount the journals have not seen yet may be the file system mounted again.
      if (auto d = mounted_.find(mount->device); d != mounted_.end() && d->second.mounts.count(mount->instance())) {
        auto j = journals_.find(d->second.uuid);
        if (j != journals_.end()) return Volume{j->second, *mount, {}};
        if (auto f = failed_.find(d->second.uuid); f != failed_.end()) return Volume{nullptr, *mount, f->second};
        return std::nullopt;
      }
    }
    refresh();  // mounted since the watcher last looked
  }
  return std::nullopt;
}

size_t ChangeJournals::count() const {
  std::lock_guard lock(mutex_);
  return journals_.size();
}

}  // namespace ha::macfs
