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
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

constexpr uint64_t kFeedMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;

// The new mount API, called directly: the C library of the build machine may not wrap it.
int openFileSystem(const char* type) { return int(::syscall(SYS_fsopen, type, 1u /* FSOPEN_CLOEXEC */)); }
bool configure(int fs, const char* key, const char* value) {
  return ::syscall(SYS_fsconfig, fs, 1 /* FSCONFIG_SET_STRING */, key, value, 0) == 0;
}
int mountDetached(int fs) {
  if (::syscall(SYS_fsconfig, fs, 6 /* FSCONFIG_CMD_CREATE */, nullptr, nullptr, 0) != 0) return -1;
  return int(::syscall(SYS_fsmount, fs, 1u /* FSMOUNT_CLOEXEC */, 0u));
}

// Marks the whole file system of `folder`. btrfs refuses the mark through the mount of a
// subvolume (EXDEV): the mark then goes through a detached mount of the top-level
// subvolume of the same device, closed at once.
bool markFileSystem(int group, const std::string& folder, const MountEntry& mount) {
  if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFeedMask, AT_FDCWD, folder.c_str()) == 0) return true;
  if (errno != EXDEV || mount.fsType != "btrfs") return false;
  UniqueFd fs(openFileSystem("btrfs"));
  if (!fs || !configure(fs.get(), "source", mount.source.c_str()) || !configure(fs.get(), "subvolid", "5"))
    return false;
  UniqueFd top(mountDetached(fs.get()));
  if (!top) return false;
  const std::string at = "/proc/self/fd/" + std::to_string(top.get());
  return ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFeedMask, AT_FDCWD, at.c_str()) == 0;
}

// One event of a batch: the folder's handle (type, then bytes), the entry's name ("" or "."
// for the folder itself) and the mask.
struct RawEvent {
  std::string handle;
  std::string name;
  uint64_t mask;
};

// The events of one read; false on a dropped-events notice.
bool parseBatch(const char* buffer, ssize_t length, std::vector<RawEvent>& out) {
  bool complete = true;
  const auto* meta = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(meta, length); meta = FAN_EVENT_NEXT(meta, length)) {
    if (meta->fd >= 0) ::close(meta->fd);
    if (meta->mask & FAN_Q_OVERFLOW) {
      complete = false;
      continue;
    }
    const char* p = reinterpret_cast<const char*>(meta) + meta->metadata_len;
    const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* header = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (header->len == 0 || p + header->len > end) break;
      if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header->info_type == FAN_EVENT_INFO_TYPE_DFID) {
        const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        const auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
        std::string handle(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
        handle.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
        std::string name;
        if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME)
          name = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
        out.push_back({std::move(handle), std::move(name), meta->mask});
      }
      p += header->len;
    }
  }
  return complete;
}

// The path of a folder handle, reached through the mount whose root `mountFd` is.
std::optional<std::string> resolve(int mountFd, const std::string& handle) {
  int type = 0;
  std::memcpy(&type, handle.data(), sizeof type);
  const size_t bytes = handle.size() - sizeof type;
  std::vector<uint8_t> buffer(sizeof(file_handle) + bytes);
  auto* fh = reinterpret_cast<file_handle*>(buffer.data());
  fh->handle_bytes = unsigned(bytes);
  fh->handle_type = type;
  std::memcpy(fh->f_handle, handle.data() + sizeof type, bytes);
  UniqueFd fd(::open_by_handle_at(mountFd, fh, O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n <= 0 || target[0] != '/') return std::nullopt;
  return std::string(target, size_t(n));
}

}  // namespace

struct ChangeFeeds::Feed {
  struct Subscriber {
    uint64_t id;
    std::string folder;      // canonical
    std::string mountPoint;  // of the mount the folder was reached through
    Callback callback;
  };

  UniqueFd group;
  UniqueFd wake;
  std::thread reader;
  std::mutex mutex;  // subscribers
  std::vector<std::shared_ptr<const Subscriber>> subscribers;

  ~Feed() {
    if (reader.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
      reader.join();
    }
  }

  void run() {
    std::vector<char> buffer(256 * 1024);
    std::vector<RawEvent> events;
    for (;;) {
      pollfd fds[2] = {{group.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(group.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      events.clear();
      const bool complete = parseBatch(buffer.data(), n, events);
      deliver(events, complete);
    }
  }

  void deliver(const std::vector<RawEvent>& events, bool complete) {
    std::vector<std::shared_ptr<const Subscriber>> now;
    {
      std::lock_guard lock(mutex);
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
      for (const RawEvent& e : events) {
        auto [it, fresh] = folders.try_emplace(e.handle);
        if (fresh) it->second = resolve(root.get(), e.handle);
        if (!it->second) continue;
        const std::string path = e.name.empty() || e.name == "." ? *it->second : joinPath(*it->second, e.name);
        for (const Subscriber* s : those)
          if (isBeneath(path, s->folder)) s->callback(path, e.mask);
      }
    }
  }
};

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
  if (!::realpath(folder.c_str(), canonical)) return nullptr;
  struct statx x {};
  if (::statx(AT_FDCWD, canonical, AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &x) != 0 || !S_ISDIR(x.stx_mode) ||
      !(x.stx_mask & STATX_MNT_ID))
    return nullptr;
  const MountTable table = MountTable::current();
  const MountEntry* mount = table.byMountID(int(x.stx_mnt_id));
  if (!mount) return nullptr;

  std::lock_guard lock(mutex_);
  std::shared_ptr<Feed>& feed = feeds_[mount->device];
  const bool fresh = !feed;
  if (fresh) {
    feed = std::make_shared<Feed>();
    feed->group = UniqueFd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                           O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    feed->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  // Marked again for every subscriber: the device number may now be a different volume's.
  if (!feed->group || !feed->wake || !markFileSystem(feed->group.get(), canonical, *mount)) {
    if (fresh) feeds_.erase(mount->device);
    return nullptr;
  }
  if (fresh) feed->reader = std::thread([f = feed.get()] { f->run(); });
  const uint64_t id = ++nextId_;
  {
    std::lock_guard feedLock(feed->mutex);
    feed->subscribers.push_back(
        std::make_shared<const Feed::Subscriber>(Feed::Subscriber{id, canonical, mount->mountPoint, std::move(callback)}));
  }
  return std::make_unique<SubscriptionImpl>(*this, mount->device, id);
}

void ChangeFeeds::unsubscribe(uint64_t volume, uint64_t id) {
  std::shared_ptr<Feed> ending;
  {
    std::lock_guard lock(mutex_);
    auto it = feeds_.find(volume);
    if (it == feeds_.end()) return;
    std::lock_guard feedLock(it->second->mutex);
    auto& subs = it->second->subscribers;
    std::erase_if(subs, [&](const auto& s) { return s->id == id; });
    if (subs.empty()) {
      ending = std::move(it->second);
      feeds_.erase(it);
    }
  }
  // The reader is stopped and joined outside the lock: its callbacks never wait on it.
  ending.reset();
}

size_t ChangeFeeds::runningFeeds() const {
  std::lock_guard lock(mutex_);
  return feeds_.size();
}

}  // namespace ha::macfs
