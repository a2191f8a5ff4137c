// The Linux watch set (inotify_watch_set.h).
#include "filemanager/macfs/inotify_watch_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filemanager/macfs/file_handle_room.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

// Watches single items and whole folder trees through one inotify instance and reports what
// changed since the last drain. Watching an item or tree hands out an id; kernel_ maps each
// inotify descriptor to the ids that share it, and items_ and trees_ lead back from the ids. drain
// reads the queued events, folds them per descriptor into item notes and changed trees, and hands
// pending_ over as its report. A tree goes through a change feed where one can be had, else
// through watches on its folders. mutex_ guards the maps, while feed subscriptions begin and end
// outside it.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW;
// Events about a name in a folder. For a folder watched as an item only these count as its change;
// a write to a file inside it does not.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

// An item's size and link count.
struct WatchedCounts {
  uint64_t size = 0;
  uint64_t links = 0;
};
using Counts = WatchedCounts;

// The kernel gives one descriptor per inode, so items and trees that reach the same inode share
// this entry. Adding a watch again replaces its event mask, so both kinds must ask for the events
// of kWatchMask.
struct InotifyWatchSet::KernelWatch {
  std::string path;  // as added: a tree's new subfolders are found beneath it
  std::set<WatchId> items;
  std::set<WatchId> trees;
  // The item's file handle, to count its links after its last name is gone.
  std::vector<uint8_t> handle;  // a struct file_handle; empty: none
  int mountID = 0;
  // Guards the lookup by path: another file that has taken the name must not be measured.
  uint64_t inode = 0;
  Counts counts;
};

struct InotifyWatchSet::Tree {
  std::unique_ptr<ChangeFeeds::Subscription> feed;
  // Set by the feed's callback without the mutex and cleared by drain. Shared ownership keeps the
  // flag alive for the callback wherever the Tree is moved.
  std::shared_ptr<std::atomic<bool>> feedChanged;
  std::set<int> wds;     // without the feed: the folders of the tree
  bool changed = false;  // a folder could not be watched, or an entry changed
  bool missesFolders = false;  // a folder could not be watched
  std::string excluded;        // a folder left unwatched, with what is beneath it
};

namespace {

// The item's size and link count now, through its handle where the process may open by
// handle (the handle opens to nothing once no link is left), else by its path.
std::optional<Counts> countsOf(const std::vector<uint8_t>& handle, int mountID, const std::string& path,
                               uint64_t inode) {
  struct stat st {};
  if (!handle.empty()) {
    const MountTable table = MountTable::current();
    const MountEntry* mount = table.byMountID(mountID);
    if (!mount) return std::nullopt;  // the volume went away
    // open_by_handle_at needs a descriptor on the file system the handle belongs to.
    UniqueFd root(::open(mount->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<uint8_t> copy = handle;  // open_by_handle_at takes a mutable handle
    UniqueFd fd(root ? ::open_by_handle_at(root.get(), reinterpret_cast<file_handle*>(copy.data()),
                                           O_PATH | O_CLOEXEC)
                     : -1);
    if (fd && ::fstat(fd.get(), &st) == 0) return Counts{uint64_t(st.st_size), uint64_t(st.st_nlink)};
    // ESTALE and ENOENT mean the item is gone. Other failures, such as lacking the right to open
    // by handle, fall through to the path.
    if (fd || errno == ESTALE || errno == ENOENT) return std::nullopt;
  }
  if (::lstat(path.c_str(), &st) != 0 || st.st_ino != inode) return std::nullopt;
  return Counts{uint64_t(st.st_size), uint64_t(st.st_nlink)};
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Null when the kernel gives no inotify instance. Non-blocking, so that drain can read until the
// queue is empty without waiting.
std::unique_ptr<InotifyWatchSet> InotifyWatchSet::open(bool useFeed, bool mayOpenByHandle) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  return std::unique_ptr<InotifyWatchSet>(new InotifyWatchSet(std::move(fd), useFeed, mayOpenByHandle));
}

InotifyWatchSet::InotifyWatchSet(UniqueFd fd, bool useFeed, bool mayOpenByHandle)
    : fd_(std::move(fd)), useFeed_(useFeed), mayOpenByHandle_(mayOpenByHandle) {}

InotifyWatchSet::~InotifyWatchSet() {
  std::map<WatchId, Tree> trees;
  {
    std::lock_guard lock(mutex_);
    trees.swap(trees_);
  }
  // Subscriptions end outside the lock (their reader may be setting a flag); closing the
  // instance drops its kernel watches.
}

std::optional<WatchId> InotifyWatchSet::watchItem(const std::string& path) {
  std::lock_guard lock(mutex_);
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWatchMask);
  if (wd < 0) return std::nullopt;
  KernelWatch& watch = kernel_[wd];
  if (watch.path.empty()) watch.path = path;
  // The first item watch of an inode notes what its changes are measured against (a tree
  // may have made the kernel watch before).
  if (watch.items.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      watch.inode = st.st_ino;
      watch.counts = {uint64_t(st.st_size), uint64_t(st.st_nlink)};
    }
    if (mayOpenByHandle_) {
      std::vector<uint8_t> handle(sizeof(file_handle) + kFileHandleRoom);
      auto* fh = reinterpret_cast<file_handle*>(handle.data());
      // The call takes the room from this field and puts the real length back: a 12-byte handle
      // leaves the vector at sizeof(file_handle) + 12. If it fails, countsOf goes by the path.
      fh->handle_bytes = kFileHandleRoom;
      if (::name_to_handle_at(AT_FDCWD, path.c_str(), fh, &watch.mountID, 0) == 0) {
        handle.resize(sizeof(file_handle) + fh->handle_bytes);
        watch.handle = std::move(handle);
      }
    }
  }
  // Items and trees draw from one counter, so unwatch can tell from the id alone which it was
  // given.
  const WatchId id = ++nextId_;
  watch.items.insert(id);
  items_[id] = wd;
  return id;
}

std::optional<WatchId> InotifyWatchSet::watchTree(const std::string& path) { return watchTreeExcept(path, ""); }

std::optional<WatchId> InotifyWatchSet::watchTreeExcept(const std::string& path, const std::string& excluded) {
  if (!isFolder(path)) return std::nullopt;
  Tree tree;
  tree.excluded = excluded;
  if (useFeed_) {
    auto changed = std::make_shared<std::atomic<bool>>(false);
    tree.feed = ChangeFeeds::shared().subscribe(path, [changed](const std::string&, uint64_t) { *changed = true; });
    if (tree.feed) tree.feedChanged = std::move(changed);
  }
  std::lock_guard lock(mutex_);
  const WatchId id = ++nextId_;
  // Read before the move below, which empties tree.feed.
  const bool viaFeed = bool(tree.feed);
  trees_.emplace(id, std::move(tree));
  if (!viaFeed) addTreeFolders(id, path);
  return id;
}

// Needs mutex_ held and `id` in trees_. The walk keeps its own stack, so depth costs no recursion.
// Walking a folder twice is harmless, as the sets hold each descriptor once.
void InotifyWatchSet::addTreeFolders(WatchId id, const std::string& path) {
  Tree& tree = trees_.at(id);
  std::vector<std::string> folders{path};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    if (!tree.excluded.empty() && isAtOrBeneath(folder, tree.excluded)) continue;
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) {
      // A folder that cannot be watched (the watch limit, no access): its changes could go
      // unseen, so the tree reads as changed now.
      if (errno != ENOENT && errno != ENOTDIR) tree.changed = tree.missesFolders = true;
      continue;
    }
    KernelWatch& watch = kernel_[wd];
    if (watch.path.empty()) watch.path = folder;
    if (watch.trees.insert(id).second) tree.wds.insert(wd);
    // Listed only after the watch is in place: a subfolder made in between appears in the listing,
    // as an event, or both. The other order could lose it.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string child = joinPath(folder, e->d_name);
      struct stat st {};
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        folders.push_back(child);
    }
    ::closedir(dir);
  }
}

void InotifyWatchSet::unwatch(WatchId id) {
  std::unique_ptr<ChangeFeeds::Subscription> feed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(id); it != items_.end()) {
      const int wd = it->second;
      items_.erase(it);
      pending_.itemNotes.erase(id);
      // The descriptor is -1 once forget has run, and then there is nothing to release.
      if (auto k = kernel_.find(wd); k != kernel_.end()) {
        k->second.items.erase(id);
        release(wd);
      }
      return;
    }
    auto it = trees_.find(id);
    if (it == trees_.end()) return;
    for (int wd : it->second.wds) {
      if (auto k = kernel_.find(wd); k != kernel_.end()) {
        k->second.trees.erase(id);
        release(wd);
      }
    }
    feed = std::move(it->second.feed);
    trees_.erase(it);
    pending_.changedTrees.erase(id);
  }
  // Ended outside the lock: the feed's reader may be calling the subscription back.
  feed.reset();
}

// Call after taking the id out of the watch's sets. Events still queued for the descriptor,
// IN_IGNORED among them, then find no entry and drain skips them.
void InotifyWatchSet::release(int wd) {
  auto it = kernel_.find(wd);
  if (it == kernel_.end() || !it->second.items.empty() || !it->second.trees.empty()) return;
  ::inotify_rm_watch(fd_.get(), wd);
  kernel_.erase(it);
}

// For a watch the kernel has already ended, so none is removed here. Item ids stay known, with
// descriptor -1, until unwatch.
void InotifyWatchSet::forget(int wd) {
  auto it = kernel_.find(wd);
  if (it == kernel_.end()) return;
  for (WatchId id : it->second.items) items_[id] = -1;
  for (WatchId id : it->second.trees)
    if (auto t = trees_.find(id); t != trees_.end()) t->second.wds.erase(wd);
  kernel_.erase(it);
}

uint32_t InotifyWatchSet::itemNotes(KernelWatch& watch, uint32_t selfMask) {
  uint32_t notes = 0;
  if (selfMask & IN_DELETE_SELF) notes |= kNoteDelete;
  if (selfMask & IN_MOVE_SELF) notes |= kNoteRename;
  if (selfMask & IN_UNMOUNT) notes |= kNoteRevoke;
  if (selfMask & (IN_MODIFY | IN_ATTRIB)) {
    const auto now = countsOf(watch.handle, watch.mountID, watch.path, watch.inode);
    if (selfMask & IN_MODIFY) {
      notes |= kNoteWrite;
      // Measured against the last look: 100 to 150 bytes is an extension, then 150 to 40 only a
      // write, then 40 to 60 an extension again.
      if (now && now->size > watch.counts.size) notes |= kNoteExtend;
    }
    if (selfMask & IN_ATTRIB) {
      // IN_ATTRIB also comes when the link count changes: 2 links to 1 is a link note, 1 to 0 a
      // delete, and an unchanged count a plain attribute change.
      if (!now || now->links == 0)
        notes |= kNoteDelete;
      else if (now->links != watch.counts.links)
        notes |= kNoteLink;
      else
        notes |= kNoteAttrib;
    }
    if (now) watch.counts = *now;
  }
  return notes;
}

WatchReport InotifyWatchSet::drain() {
  std::lock_guard lock(mutex_);
  struct PerWatch {
    uint32_t selfMask = 0;  // events of the watched item itself
    uint32_t entryNotes = 0;
    bool dropped = false;
  };
  // Gathered per watch first, so many writes to one item cost one look at its counts.
  std::map<int, PerWatch> seen;
  std::vector<std::pair<WatchId, std::string>> newFolders;
  bool overflow = false;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // Advanced before any `continue`, by the header and the padded name: 16 + 16 bytes for a
      // short name.
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto k = kernel_.find(e->wd);
      if (k == kernel_.end()) continue;  // already let go
      PerWatch& per = seen[e->wd];
      if (e->mask & IN_IGNORED) per.dropped = true;
      // Without a name the event is about the watched inode itself, else about an entry in it.
      if (e->len == 0 || e->name[0] == '\0') {
        per.selfMask |= e->mask;
        continue;
      }
      if (e->mask & kEntryEvents) per.entryNotes |= kNoteWrite | ((e->mask & IN_ISDIR) ? kNoteLink : 0);
      for (WatchId tree : k->second.trees) {
        trees_.at(tree).changed = true;
        if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)))
          newFolders.emplace_back(tree, joinPath(k->second.path, e->name));
      }
    }
  }
  for (auto& [wd, per] : seen) {
    KernelWatch& watch = kernel_.at(wd);
    if (!watch.items.empty()) {
      const uint32_t notes = itemNotes(watch, per.selfMask) | per.entryNotes;
      if (notes)
        for (WatchId id : watch.items) pending_.itemNotes[id] |= notes;
    }
    // Only after the notes are made: a deletion and its IN_IGNORED can arrive in one drain, and
    // the notes need the entry.
    if (per.dropped) forget(wd);
  }
  // A new folder may have been filled before its watch existed, so it is walked with all beneath
  // it.
  for (const auto& [tree, folder] : newFolders)
    if (trees_.count(tree)) addTreeFolders(tree, folder);
  // The kernel dropped events without saying whose, so everything watched is reported as changed.
  if (overflow) {
    for (const auto& [id, wd] : items_) pending_.itemNotes[id] |= kNoteWrite;
    for (auto& [id, tree] : trees_) tree.changed = true;
  }
  for (auto& [id, tree] : trees_) {
    // Taken before the test below, so that both flags are cleared together and one change is not
    // reported again next time.
    const bool fromFeed = tree.feedChanged && tree.feedChanged->exchange(false);
    if (std::exchange(tree.changed, false) || fromFeed) pending_.changedTrees.insert(id);
  }
  return std::exchange(pending_, {});
}

bool InotifyWatchSet::treeMissesFolders(WatchId id) const {
  std::lock_guard lock(mutex_);
  auto it = trees_.find(id);
  return it != trees_.end() && it->second.missesFolders;
}

// Counts descriptors, not ids: two items on one inode make one.
size_t InotifyWatchSet::kernelWatches() const {
  std::lock_guard lock(mutex_);
  return kernel_.size();
}

std::unique_ptr<WatchSet> LinuxStore::newWatchSet() { return InotifyWatchSet::open(true, mayOpenByHandle_); }

}  // namespace ha::macfs
