// The per-volume change feed over fanotify (change_feed.h).
#include "filemanager/macfs/change_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "filemanager/macfs/fanotify_events.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {

// One fanotify group with one reader thread serves the subscribers of every marked file system.
// The thread waits in run, parses each batch and hands it to deliver, which turns folder handles
// into paths and calls the subscribers whose folder contains them. The mutex guards only the
// subscriber list.
struct ChangeFeeds::Feed {
  struct Subscriber {
    uint64_t id;
    std::string folder;      // canonical
    std::string mountPoint;  // of the mount the folder was reached through
    uint64_t fsid;           // of its file system, as the group's events carry it
    Callback callback;
  };

  UniqueFd group;
  UniqueFd wake;
  std::thread reader;
  std::mutex mutex;  // subscribers
  std::vector<std::shared_ptr<const Subscriber>> subscribers;

  // Wakes the reader out of poll and joins it before the descriptors it uses are closed. This must
  // not run on the reader thread, which cannot join itself, so a callback must not drop the last
  // subscription.
  ~Feed() {
    if (reader.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
      reader.join();
    }
  }

  void run() {
    std::vector<char> buffer(256 * 1024);
    std::vector<FanotifyEvent> events;
    for (;;) {
      pollfd fds[2] = {{group.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is checked before the group, so stopping does not wait for queued
      // events to be delivered.
      if (fds[1].revents) return;
      const ssize_t n = ::read(group.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        // The group is non-blocking, so an empty queue gives EAGAIN and the loop returns to poll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      events.clear();
      const bool complete = parseFanotifyBatch(buffer.data(), n, events);
      deliver(events, complete);
    }
  }

  void deliver(const std::vector<FanotifyEvent>& events, bool complete) {
    std::vector<std::shared_ptr<const Subscriber>> now;
    {
      std::lock_guard lock(mutex);
      // Callbacks run on this copy without the mutex, so they may subscribe without deadlock. The
      // shared pointers keep a subscriber alive if it is removed meanwhile; it can still be called
      // for this batch.
      now = subscribers;
    }
    if (!complete)
      for (const auto& s : now) s->callback("", FAN_Q_OVERFLOW);
    // Each folder handle is resolved once per mount the subscribers see the volume through.
    std::map<std::string, std::vector<const Subscriber*>> byMount;
    for (const auto& s : now) byMount[s->mountPoint].push_back(s.get());
    for (const auto& [mountPoint, those] : byMount) {
      UniqueFd root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root) continue;
      std::unordered_map<std::string, std::optional<std::string>> folders;
      for (const FanotifyEvent& e : events) {
        if (e.fsid != those.front()->fsid) continue;  // another file system's
        // A failed resolution is remembered as well, so a handle that cannot be resolved is tried
        // once per mount and batch.
        auto [it, fresh] = folders.try_emplace(e.handle);
        if (fresh) it->second = resolveHandle(root.get(), e.handle);
        if (!it->second) continue;
        // An empty name or "." means the folder itself changed. Otherwise a handle resolving to
        // /mnt/v/a with the name b.txt gives /mnt/v/a/b.txt.
        const std::string path = e.name.empty() || e.name == "." ? *it->second : joinPath(*it->second, e.name);
        for (const Subscriber* s : those)
          if (isBeneath(path, s->folder)) s->callback(path, e.mask);
      }
    }
  }
};

// Destroying the handle ends the subscription. It refers to its owner without owning it, so the
// ChangeFeeds must outlive it.
struct ChangeFeeds::SubscriptionImpl : Subscription {
  SubscriptionImpl(ChangeFeeds& owner, uint64_t volume, uint64_t id) : owner(owner), volume(volume), id(id) {}
  ~SubscriptionImpl() override { owner.unsubscribe(volume, id); }
  ChangeFeeds& owner;
  uint64_t volume, id;
};

ChangeFeeds& ChangeFeeds::shared() {
  static auto* feeds = new ChangeFeeds;  // never destroyed: subscriptions may outlive main
  return *feeds;
}

ChangeFeeds::ChangeFeeds() = default;
ChangeFeeds::~ChangeFeeds() = default;

std::unique_ptr<ChangeFeeds::Subscription> ChangeFeeds::subscribe(const std::string& folder, Callback callback) {
  char canonical[PATH_MAX];
  // Links are resolved first because deliver compares this folder with the paths it builds from
  // the mount point.
  if (!::realpath(folder.c_str(), canonical)) return nullptr;
  struct statx x {};
  if (::statx(AT_FDCWD, canonical, AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &x) != 0 || !S_ISDIR(x.stx_mode) ||
      !(x.stx_mask & STATX_MNT_ID))
    return nullptr;
  const MountTable table = MountTable::current();
  const MountEntry* mount = table.byMountID(int(x.stx_mnt_id));
  if (!mount) return nullptr;

  // Held to the end, so that an unsubscribe cannot end the feed between marking and adding the
  // subscriber. The order is this mutex, then the feed's, as in unsubscribe.
  std::lock_guard lock(mutex_);
  const bool fresh = !feed_;
  if (fresh) {
    feed_ = std::make_shared<Feed>();
    // FAN_REPORT_DFID_NAME makes events carry the parent folder's handle and the entry's name, the
    // two parts deliver builds a path from.
    feed_->group = UniqueFd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                            O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    feed_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  // Marked again for every subscriber: the device number may now be a different volume's.
  FileSystemMark mark;
  if (!feed_->group || !feed_->wake || !markFileSystem(feed_->group.get(), canonical, *mount, &mark)) {
    // Only a feed made by this call is dropped; an existing one goes on serving its subscribers.
    // The new one has no thread yet, so its destructor has nothing to join.
    if (fresh) feed_.reset();
    return nullptr;
  }
  // The thread gets a plain pointer, which stays valid because the destructor joins it. A shared
  // pointer here would keep the feed alive from its own thread.
  if (fresh) feed_->reader = std::thread([f = feed_.get()] { f->run(); });
  const uint64_t id = ++nextId_;
  {
    std::lock_guard feedLock(feed_->mutex);
    feed_->subscribers.push_back(std::make_shared<const Feed::Subscriber>(
        Feed::Subscriber{id, canonical, mount->mountPoint, mark.fsid, std::move(callback)}));
  }
  return std::make_unique<SubscriptionImpl>(*this, mount->device, id);
}

// Ids come from one counter, so the id alone finds the subscriber.
void ChangeFeeds::unsubscribe(uint64_t, uint64_t id) {
  std::shared_ptr<Feed> ending;
  {
    std::lock_guard lock(mutex_);
    if (!feed_) return;
    std::lock_guard feedLock(feed_->mutex);
    auto& subs = feed_->subscribers;
    std::erase_if(subs, [&](const auto& s) { return s->id == id; });
    // Moving the feed out keeps the mutex that feedLock still holds alive until both locks are
    // released, and leaves feed_ empty so that the next subscribe builds a new one.
    if (subs.empty()) ending = std::move(feed_);
  }
  // The reader is stopped and joined outside the lock: its callbacks never wait on it.
  ending.reset();
}

}  // namespace ha::macfs
