// Item references over Linux file handles (reference_codec.h has the layout).
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/core/process_confinement.h"
#include "filemanager/macfs/file_handle_room.h"
#include "filemanager/macfs/linux_folder_cursor.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/reference_codec.h"
#include "filemanager/macfs/resource_fork_overflow.h"
#include "filemanager/macfs/volume_identities.h"

namespace ha::macfs {
namespace {


using Handle = LinuxFolderCursor::Handle;

struct Identity {
  uint64_t volume = 0;
  uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The classic code of a failed look-up, read from errno.
Failure lookUpFailure() {
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ESTALE:
      return Failure{kFileNotFoundErr};
    default:
      return Failure{kIOErr};
  }
}

std::optional<Identity> identityAt(int dirfd, const char* path, int flags) {
  struct statx x {};
  if (::statx(dirfd, path, flags | AT_NO_AUTOMOUNT, STATX_INO, &x) != 0) return std::nullopt;
  return Identity{uint64_t(x.stx_dev_major) << 32 | x.stx_dev_minor, x.stx_ino};
}
std::optional<Identity> identityOfPath(const std::string& path) {
  const PathAt at = pathAt(path);
  return identityAt(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW);
}

// Whether the item at `path` is a file with more than one link.
bool isHardLinkedFile(const std::string& path) {
  struct statx x {};
  const PathAt at = pathAt(path);
  if (::statx(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_NLINK, &x) != 0)
    return false;
  return S_ISREG(x.stx_mode) && x.stx_nlink > 1;
}

std::string_view leafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Whether `path` is the link a reference names (any link when it names none).
bool isLinkNamed(const std::string& path, uint32_t link) { return link == 0 || linkWordOf(leafOf(path)) == link; }

std::optional<Handle> handleOf(const std::string& path) {
  const PathAt at = pathAt(path);
  return handleAt(at.dirfd, at.name, 0);
}

// A mount of the volume. Items of a btrfs volume carry the device number of their
// subvolume, which mountinfo does not show: those volumes are found by the device of the
// mount points of anonymous devices (major 0), asked without syncing with any server.
// An anonymous device's number is handed out again as soon as its volume is unmounted, and
// the table may be a moment old: such a mount is taken only where its mount point shows the
// number now.
const MountEntry* mountForVolume(const MountTable& table, uint64_t volume) {
  auto showsVolume = [volume](const MountEntry& m) {
    auto id = identityAt(AT_FDCWD, m.mountPoint.c_str(), AT_STATX_DONT_SYNC);
    return id && id->volume == volume;
  };
  if (const MountEntry* m = table.forVolume(volume); m && (m->device >> 32 != 0 || showsVolume(*m))) return m;
  for (const auto& m : table.entries()) {
    if (m.device >> 32 != 0 || m.root != "/") continue;
    if (showsVolume(m)) return &m;
  }
  return nullptr;
}

UniqueFd openByHandle(uint64_t volume, int type, const uint8_t* bytes, size_t length, int* error,
                      std::string* mountPoint = nullptr) {
  const auto table = MountTable::shared();
  const MountEntry* mount = mountForVolume(*table, volume);
  if (!mount) {
    *error = ENOENT;  // the volume is not mounted
    return {};
  }
  if (mountPoint) *mountPoint = mount->root == "/" ? mount->mountPoint : std::string();
  // Not O_PATH: open_by_handle_at refuses such a descriptor with EBADF.
  UniqueFd mountFd(::open(mount->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mountFd) {
    *error = errno;
    return {};
  }
  alignas(struct file_handle) uint8_t buffer[sizeof(struct file_handle) + kFileHandleRoom];
  auto* fh = reinterpret_cast<struct file_handle*>(buffer);
  fh->handle_bytes = unsigned(length);
  fh->handle_type = type;
  std::memcpy(fh->f_handle, bytes, length);
  UniqueFd fd(::open_by_handle_at(mountFd.get(), fh, O_PATH | O_CLOEXEC));
  if (!fd) *error = errno;
  return fd;
}

// The path the kernel knows for a descriptor, when it names the same item: a descriptor
// of an item the kernel could not connect to its folder reads "/" (or a name no item has).
std::optional<std::string> connectedPath(int fd, const Identity& want) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(target, size_t(n));
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto found = identityOfPath(path);
  if (!found || *found != want) return std::nullopt;
  return path;
}

// The entry of `folder` that is the item, found by its inode number: the link named when
// the reference names one and it is there, else another link of the item in that folder.
std::optional<std::string> findInFolder(const std::string& folder, const Identity& want, uint32_t link) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::nullopt;
  fd.release();
  std::optional<std::string> found, anyLink;
  while (auto* e = ::readdir(dir)) {
    if (e->d_ino != want.inode || !std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string path = joinPath(folder, e->d_name);
    if (auto id = identityOfPath(path); !id || *id != want) continue;
    if (isLinkNamed(path, link)) {
      found = path;
      break;
    }
    if (!anyLink) anyLink = path;
  }
  ::closedir(dir);
  return found ? found : anyLink;
}

// How many entries a search of a volume reads at most before it gives up, unless set.
constexpr size_t kDefaultSearchBudget = 200000;
std::atomic<size_t> searchBudget{kDefaultSearchBudget};

// The item found on the volume mounted (whole) at `root`, folder by folder from the root,
// reading at most searchBudget entries and never crossing into another volume: a file the
// kernel cannot connect to a path (moved, then the volume remounted) is found this way. The
// link the reference names is preferred; else any link of the item.
std::optional<std::string> searchVolume(const std::string& root, const Identity& want, uint32_t link) {
  std::optional<std::string> anyLink;
  std::deque<std::string> folders{root};
  size_t budget = searchBudget.load(std::memory_order_relaxed);
  while (!folders.empty() && budget > 0) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) continue;
    const int folderFd = fd.release();
    while (auto* e = ::readdir(dir)) {
      if (budget == 0) break;  // and the folders left are not read either
      --budget;
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      if (overflow::isOverflowStoreEntry(folderFd, e->d_name)) continue;
      std::string path = joinPath(folder, e->d_name);
      if (e->d_ino == want.inode) {
        if (auto id = identityOfPath(path); id && *id == want) {
          if (isLinkNamed(path, link)) {
            ::closedir(dir);
            return path;
          }
          if (!anyLink) anyLink = path;
        }
      }
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
        auto id = identityOfPath(path);
        struct stat st {};
        if (id && id->volume == want.volume && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          folders.push_back(std::move(path));
      }
    }
    ::closedir(dir);
  }
  return anyLink;
}

bool holdsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return data[capability / 32].effective & (1u << (capability % 32));
}

}  // namespace

std::optional<FileHandle> handleAt(int dirfd, const char* name, int flags) {
  alignas(struct file_handle) uint8_t buffer[sizeof(struct file_handle) + kFileHandleRoom];
  auto* fh = reinterpret_cast<struct file_handle*>(buffer);
  fh->handle_bytes = kFileHandleRoom;
  int mountID = 0;
  if (::name_to_handle_at(dirfd, name, fh, &mountID, flags) != 0) return std::nullopt;
  Handle h;
  h.type = fh->handle_type;
  h.length = fh->handle_bytes;
  std::memcpy(h.bytes.data(), fh->f_handle, h.length);
  return h;
}

void LinuxStore::setVolumeSearchBound(size_t entries) {
  searchBudget.store(entries > 0 ? entries : kDefaultSearchBudget, std::memory_order_relaxed);
}

LinuxStore::LinuxStore()
    : mayOpenByHandle_(holdsCapability(CAP_DAC_READ_SEARCH)),
      fullDiskAccess_(holdsFullDiskAccess() && !selinuxEnforces()) {}

Result<ItemRef> LinuxStore::referenceForPath(const std::string& given) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (path.empty() || std::memchr(path.data(), 0, path.size())) return Failure{kParamErr};
  auto id = identityOfPath(path);
  if (!id) return lookUpFailure();
  auto parts = splitPath(path);
  // A file with several links: the reference names the link it was made from.
  const uint32_t link = isHardLinkedFile(path) ? linkWordOf(parts.leaf) : 0;
  return referenceOf(
      path, id->volume, id->inode, [&] { return mayOpenByHandle_ ? handleOf(path) : std::nullopt; },
      [&]() -> std::optional<Handle> {
        if (parts.leaf.empty() || parts.parent.empty()) return std::nullopt;
        return handleOf(parts.parent);
      },
      link, true);
}

Result<ItemRef> LinuxStore::referenceForEntry(LinuxFolderCursor& cursor, const std::string& path,
                                              const std::string& name, const ItemStatus& status,
                                              const std::optional<std::optional<FileHandle>>& handle) {
  const auto parts = splitPathViews(path);
  // As referenceForPath: a file with several links is named by the link listed.
  const uint32_t link = status.kind == ItemKind::File && status.linkCount > 1 ? linkWordOf(name) : 0;
  return referenceOf(
      path, status.device, status.inode,
      [&] {
        if (handle) return *handle;
        return mayOpenByHandle_ ? handleAt(cursor.descriptor(), name.c_str(), 0) : std::nullopt;
      },
      [&]() -> std::optional<Handle> {
        if (parts.leaf.empty() || parts.parent.empty()) return std::nullopt;
        if (!cursor.folderHandle) cursor.folderHandle = handleAt(cursor.descriptor(), "", AT_EMPTY_PATH);
        return *cursor.folderHandle;
      },
      link);
}

template <class ItemHandle, class ParentHandle>
Result<ItemRef> LinuxStore::referenceOf(const std::string& path, uint64_t volume, uint64_t inode,
                                        ItemHandle itemHandle, ParentHandle parentHandle, uint32_t link,
                                        bool checkVolume) {
  const uint32_t slot = registry_.remember(volume, inode, path);
  ReferenceFields f;
  f.volume = volume;
  f.inode = inode;
  auto handle = itemHandle();
  if (!handle || handle->length == 0 || handle->length > kMaxItemHandle) {
    f.route = ReferenceFields::Route::Registry;
    f.handleType = int32_t(slot);
    return encodeReference(f);
  }
  VolumeIdentities::shared().remember(volume, path, checkVolume);
  f.handleType = handle->type;
  f.handleLength = uint8_t(handle->length);
  if (handle->length <= kMaxLinkedItemHandle) f.link = link;
  std::memcpy(f.handle.data(), handle->bytes.data(), handle->length);
  auto parent = parentHandle();
  if (parent && parent->length > 0 && parent->length <= kMaxParentHandle) {
    f.parentType = parent->type;
    f.parentLength = uint8_t(parent->length);
    std::memcpy(f.parent.data(), parent->bytes.data(), parent->length);
  }
  return encodeReference(f);
}

Result<ItemRef> LinuxStore::referenceForChild(const ItemRef& parent, const std::string& name) {
  if (name.find('/') != std::string::npos || std::memchr(name.data(), 0, name.size())) return Failure{kParamErr};
  if (name.empty()) return Failure{kFileNotFoundErr};
  auto folder = pathForReference(parent);
  if (!folder) return Failure{folder.error()};
  return referenceForPath(joinPath(*folder, name));
}

Result<std::string> LinuxStore::pathForReference(const ItemRef& ref) {
  if (ref.isNull()) return Failure{kParamErr};
  auto f = decodeReference(ref);
  if (!f) return Failure{kParamErr};
  Identity want{f->volume, f->inode};
  auto confirmed = [&](const std::optional<std::string>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    if (auto id = identityOfPath(*path); !id || *id != want) return std::nullopt;
    registry_.remember(want.volume, want.inode, *path);
    return path;
  };

  if (f->route == ReferenceFields::Route::Registry) {
    auto entry = registry_.find(uint32_t(f->handleType));
    if (!entry || entry->volume != want.volume || entry->inode != want.inode) return Failure{kFileNotFoundErr};
    if (auto path = confirmed(entry->path)) return *path;
    return Failure{kFileNotFoundErr};
  }

  // The link a reference to a hard-linked file names, while the file has several.
  uint32_t link = 0;
  if (mayOpenByHandle_) {
    // A volume mounted again under another device number is found by its lasting identity.
    auto& volumes = VolumeIdentities::shared();
    const auto table = MountTable::shared();
    const MountEntry* mount = mountForVolume(*table, want.volume);
    if (!mount || !volumes.matches(want.volume, *mount, table))
      if (auto now = volumes.currentDevice(want.volume, table)) want.volume = *now;
    int error = 0;
    std::string mountPoint;
    UniqueFd fd = openByHandle(want.volume, f->handleType, f->handle.data(), f->handleLength, &error, &mountPoint);
    if (!fd && error == ESTALE) return Failure{kFileNotFoundErr};  // deleted: its inode may be another item's now
    // A hard link is named by its folder as well as by its name: links of one name in two
    // folders are two links. The folder is opened by its handle when first needed.
    UniqueFd parent;
    std::optional<Identity> parentID;
    bool parentLooked = false;
    auto openParent = [&] {
      if (parentLooked || !f->parentLength) return;
      parentLooked = true;
      int parentError = 0;
      parent = openByHandle(want.volume, f->parentType, f->parent.data(), f->parentLength, &parentError);
      if (parent) parentID = identityAt(parent.get(), "", AT_EMPTY_PATH);
    };
    auto isTheLink = [&](const std::string& path) {
      if (!isLinkNamed(path, link)) return false;
      if (link == 0) return true;
      openParent();
      if (!parentID) return true;  // its folder is gone: the name alone tells
      const size_t slash = path.rfind('/');
      auto folder = identityOfPath(slash == 0 ? std::string("/") : path.substr(0, slash));
      return folder && *folder == *parentID;
    };
    std::optional<std::string> connected;
    if (fd) {
      // A made-up handle that opens another item is not this reference's item.
      if (identityAt(fd.get(), "", AT_EMPTY_PATH) != want) return Failure{kFileNotFoundErr};
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return Failure{kFileNotFoundErr};
      if (st.st_nlink > 1) link = f->link;
      connected = connectedPath(fd.get(), want);
      if (connected && isTheLink(*connected)) return *confirmed(connected);
    }
    // Not connected to a path (or to another link): look for it in the folder it was made in.
    openParent();
    if (parentID)
      if (auto folder = connectedPath(parent.get(), *parentID))
        if (auto path = confirmed(findInFolder(*folder, want, link))) return *path;
    if (auto last = registry_.lastPath(want.volume, want.inode); last && isTheLink(*last))
      if (auto path = confirmed(last)) return *path;
    // The item is there but no name of it is known: it is looked for on its volume.
    if (fd && !mountPoint.empty())
      if (auto path = confirmed(searchVolume(mountPoint, want, link))) return *path;
    if (connected) return *confirmed(connected);
  }
  if (auto path = confirmed(registry_.lastPath(want.volume, want.inode))) return *path;
  return Failure{kFileNotFoundErr};
}

Result<bool> LinuxStore::sameItem(const ItemRef& a, const ItemRef& b) {
  auto fa = decodeReference(a), fb = decodeReference(b);
  if (!fa || !fb) return Failure{kParamErr};
  if (fa->volume != fb->volume || fa->inode != fb->inode) return false;
  // Two handles also tell the inode's generation apart (an item deleted and another made
  // with its inode number).
  if (fa->route == ReferenceFields::Route::Handle && fb->route == ReferenceFields::Route::Handle)
    return fa->handleType == fb->handleType && fa->handleLength == fb->handleLength &&
           std::memcmp(fa->handle.data(), fb->handle.data(), fa->handleLength) == 0;
  return true;
}

}  // namespace ha::macfs
