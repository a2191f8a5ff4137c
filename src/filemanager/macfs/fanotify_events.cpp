// The fanotify parts of the change feed and the change journal (fanotify_events.h).
#include "filemanager/macfs/fanotify_events.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/unique_fd.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

// The new mount API, called directly: the C library of the build machine may not wrap it.
int openFileSystem(const char* type) { return int(::syscall(SYS_fsopen, type, 1u /* FSOPEN_CLOEXEC */)); }
bool configure(int fs, const char* key, const char* value) {
  return ::syscall(SYS_fsconfig, fs, 1 /* FSCONFIG_SET_STRING */, key, value, 0) == 0;
}
int mountDetached(int fs) {
  // The configured parameters take effect only with this create command, so configure() must come
  // before it; fsmount then needs the created file system.
  if (::syscall(SYS_fsconfig, fs, 6 /* FSCONFIG_CMD_CREATE */, nullptr, nullptr, 0) != 0) return -1;
  return int(::syscall(SYS_fsmount, fs, 1u /* FSMOUNT_CLOEXEC */, 0u));
}

// The casts to uint32_t stop a negative half from spreading its sign bits over the other: (1, -1)
// gives 0x00000001ffffffff. Marks and events both build their ID here, so the two can be compared.
uint64_t fsidWord(int32_t first, int32_t second) { return uint64_t(uint32_t(first)) << 32 | uint32_t(second); }

// The string can contain zero bytes, and its length is the only record of the handle's size:
// openHandle() takes whatever follows the type as the handle.
std::string handleBytes(const fanotify_event_info_fid* fid) {
  const auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
  std::string handle(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
  handle.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  return handle;
}

}  // namespace

uint64_t fanotifyChangeMask() {
  return FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB |
         FAN_RENAME | FAN_ONDIR;
}

int openBtrfsTopLevel(const std::string& source) {
  UniqueFd fs(openFileSystem("btrfs"));
  if (!fs || !configure(fs.get(), "source", source.c_str()) || !configure(fs.get(), "subvolid", "5")) return -1;
  return mountDetached(fs.get());
}

bool markFileSystem(int group, const std::string& folder, const MountEntry& mount, FileSystemMark* facts) {
  auto mark = [&](const std::string& at) {
    for (uint64_t mask : {fanotifyChangeMask(), fanotifyChangeMask() & ~uint64_t(FAN_RENAME)}) {
      if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, at.c_str()) == 0) {
        struct statfs st {};
        // A failed statfs() does not undo the mark: the call still succeeds and fsid keeps the
        // value the caller had in it.
        if (facts && ::statfs(at.c_str(), &st) == 0) facts->fsid = fsidWord(st.f_fsid.__val[0], st.f_fsid.__val[1]);
        if (facts) facts->renames = mask & FAN_RENAME;
        return true;
      }
      // Other errors end the attempt at once and leave errno as it is, since the btrfs fallback
      // below tests it for EXDEV.
      if (errno != EINVAL) return false;  // EINVAL: a kernel without rename events
    }
    return false;
  };
  if (mark(folder)) return true;
  if (errno != EXDEV || mount.fsType != "btrfs") return false;
  UniqueFd top(openBtrfsTopLevel(mount.source));
  if (!top) return false;
  // A detached mount has no path of its own, so it is named through its descriptor. The mark
  // belongs to the file system and not to this mount, so it outlasts the closing of `top`.
  return mark("/proc/self/fd/" + std::to_string(top.get()));
}

// Walks the events and, inside each, its variable-length info records. Events around an overflow
// notice are still added to `out`, so false means that the batch has gaps, not that it is empty.
bool parseFanotifyBatch(const char* buffer, ssize_t length, std::vector<FanotifyEvent>& out) {
  bool complete = true;
  const auto* meta = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(meta, length); meta = FAN_EVENT_NEXT(meta, length)) {
    // A descriptor delivered with an event belongs to the reader and would leak if it were not
    // closed here.
    if (meta->fd >= 0) ::close(meta->fd);
    if (meta->mask & FAN_Q_OVERFLOW) {
      complete = false;
      continue;
    }
    // The kernel's own metadata_len is used instead of the struct's size, so the records are found
    // even if the kernel's header is longer.
    const char* p = reinterpret_cast<const char*>(meta) + meta->metadata_len;
    const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
    FanotifyEvent event{{}, {}, {}, meta->mask, {}, {}};
    bool folder = false;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* header = reinterpret_cast<const fanotify_event_info_header*>(p);
      // A zero length would keep the loop on the same record forever, and one past `end` would
      // reach into the next event.
      if (header->len == 0 || p + header->len > end) break;
      const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
      const auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
      event.fsid = fsidWord(fid->fsid.val[0], fid->fsid.val[1]);
      // The name follows directly after the handle's bytes and ends with a zero. Only the record
      // types with a name carry one, so the pointer is read for those alone.
      const char* name = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
      if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header->info_type == FAN_EVENT_INFO_TYPE_DFID ||
          header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
        event.handle = handleBytes(fid);
        if (header->info_type != FAN_EVENT_INFO_TYPE_DFID) event.name = name;
        folder = true;
      } else if (header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
        event.newHandle = handleBytes(fid);
        event.newName = name;
      } else if (header->info_type == FAN_EVENT_INFO_TYPE_FID) {
        event.target = handleBytes(fid);
      }
      p += header->len;
    }
    // An event without a folder record has no place to report and is dropped, even if it gave the
    // item's own handle.
    if (folder) out.push_back(std::move(event));
  }
  return complete;
}

namespace {

// An O_PATH descriptor of the item of `handle`, reached through `mountFd`.
UniqueFd openHandle(int mountFd, const std::string& handle) {
  int type = 0;
  if (handle.size() < sizeof type) return UniqueFd();
  std::memcpy(&type, handle.data(), sizeof type);
  const size_t bytes = handle.size() - sizeof type;
  // file_handle ends in an array of no fixed size, so the buffer needs room for the handle's bytes
  // behind the struct.
  std::vector<uint8_t> buffer(sizeof(file_handle) + bytes);
  auto* fh = reinterpret_cast<file_handle*>(buffer.data());
  fh->handle_bytes = unsigned(bytes);
  fh->handle_type = type;
  std::memcpy(fh->f_handle, handle.data() + sizeof type, bytes);
  // O_PATH reaches the item without opening it for input or output, so a FIFO cannot block here;
  // the callers' fstat(), fstatat() and readlink() need no more.
  return UniqueFd(::open_by_handle_at(mountFd, fh, O_PATH | O_CLOEXEC));
}

}  // namespace

std::optional<struct stat> statOfHandle(int mountFd, const std::string& handle) {
  UniqueFd fd = openHandle(mountFd, handle);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return st;
}

bool nameHoldsItem(int mountFd, const std::string& folderHandle, const std::string& name, const struct stat& item) {
  UniqueFd folder = openHandle(mountFd, folderHandle);
  struct stat st {};
  // A slash would turn the name into a path leading out of this folder. A link is compared as
  // itself, not as its target, and the device counts as well because inode numbers are unique only
  // within one.
  return folder && !name.empty() && name.find('/') == std::string::npos &&
         ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == item.st_dev &&
         st.st_ino == item.st_ino;
}

std::optional<std::string> resolveHandle(int mountFd, const std::string& handle) {
  UniqueFd fd = openHandle(mountFd, handle);
  if (!fd) return std::nullopt;
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n <= 0 || target[0] != '/') return std::nullopt;
  // readlink() adds no ending zero, so the length must come from its result.
  std::string path(target, size_t(n));
  // A folder removed since the event is named with " (deleted)": it is gone for us.
  if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) return std::nullopt;
  return path;
}

// With R known as "/v", a batch that creates "a" in R and then "b" in "a" takes two passes: the
// first meets "b" while its folder is unknown and then names "/v/a", the second names "/v/a/b". A
// third adds nothing and ends the loop.
void nameEventTargets(const std::vector<FanotifyEvent>& events, std::unordered_map<std::string, std::string>& paths) {
  constexpr uint64_t kNaming = FAN_CREATE | FAN_DELETE | FAN_MOVED_TO;
  // Latest first, so the name an item had last wins; again while a folder named in one
  // pass names what lies in it.
  for (bool more = true; more;) {
    more = false;
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
      // Skipping handles already in `paths` keeps the caller's entries and the latest name, and
      // ends the loop, as each further pass needs a newly added one.
      if (e->target.empty() || !(e->mask & kNaming) || e->name.empty() || paths.count(e->target)) continue;
      if (auto dir = paths.find(e->handle); dir != paths.end()) {
        paths[e->target] = joinPath(dir->second, e->name);
        more = true;
      }
    }
  }
}

}  // namespace ha::macfs
