// The overflow store of resource forks (resource_fork_overflow.h).
#include "filemanager/macfs/resource_fork_overflow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/atomic_file_writer.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/file_handle_room.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs::overflow {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The item's handle as the file name of its kept fork ("<type>-<hex bytes>"), and the
// folder of the store for its volume; the folder is made (root-only) when `create`.
struct Place {
  std::string folder;
  std::string file;
};

std::string mountPointFor(int mountID, const std::string& path) {
  const auto table = MountTable::shared();
  const MountEntry* mount = table->byMountID(mountID);
  if (mount && mount->root != "/") {
    // A bind mount of a folder: the store lives at the root of the whole volume when it
    // is mounted somewhere, so that every path to the item finds the same fork.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (const MountEntry* whole = table->forVolume(uint64_t(major(st.st_dev)) << 32 | minor(st.st_dev));
          whole && whole->root == "/")
        mount = whole;
    }
  }
  return mount ? mount->mountPoint : std::string();
}

void sweepOnce(const std::string& mountPoint);

// The handle's bytes (the header declares them as an array of length 0).
uint8_t* handleBytes(struct file_handle* fh) { return reinterpret_cast<uint8_t*>(fh) + sizeof(struct file_handle); }

// The place of the item `name` names in `dirfd` (with name_to_handle_at's `flags`); `path`
// names it too, for its volume.
std::optional<Place> placeAt(int dirfd, const char* name, int flags, const std::string& path, bool create) {
  alignas(struct file_handle) uint8_t buffer[sizeof(struct file_handle) + kFileHandleRoom];
  auto* fh = reinterpret_cast<struct file_handle*>(buffer);
  fh->handle_bytes = kFileHandleRoom;
  int mountID = 0;
  if (::name_to_handle_at(dirfd, name, fh, &mountID, flags) != 0) return std::nullopt;
  const std::string mountPoint = mountPointFor(mountID, path);
  if (mountPoint.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  Place place;
  place.folder = (mountPoint == "/" ? std::string() : mountPoint) + "/" + kStoreFolderName;
  place.file = std::to_string(fh->handle_type) + "-";
  const uint8_t* bytes = handleBytes(fh);
  for (unsigned i = 0; i < fh->handle_bytes; ++i) {
    place.file += kHex[bytes[i] >> 4];
    place.file += kHex[bytes[i] & 15];
  }
  if (create) {
    // A handle that does not lead back to its item (FUSE without export support, whose
    // node numbers are handed out again) would lose what is kept: such a volume keeps
    // nothing here. A process that may not open by handle cannot tell and is trusted.
    UniqueFd mount(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount) return std::nullopt;
    UniqueFd item(::open_by_handle_at(mount.get(), fh, O_PATH | O_CLOEXEC));
    if (!item && errno != EPERM) {
      errno = ENOTSUP;
      return std::nullopt;
    }
    if (::mkdir(place.folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    // Never a folder someone else made or a link put in its place.
    if (::lstat(place.folder.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      errno = EPERM;
      return std::nullopt;
    }
    sweepOnce(mountPoint);
  }
  return place;
}

std::optional<Place> placeOf(const std::string& path, bool create) {
  const PathAt at = pathAt(path);
  return placeAt(at.dirfd, at.name, 0, path, create);
}

std::string fileOf(const Place& p) { return p.folder + "/" + p.file; }

// The handle back from a file name of the store; false for a name the store did not make.
bool handleOfName(const char* name, struct file_handle* fh) {
  const char* dash = std::strchr(name, '-');
  if (!dash || dash == name) return false;
  const size_t hexLength = std::strlen(dash + 1);
  if (hexLength == 0 || hexLength % 2 != 0 || hexLength / 2 > kFileHandleRoom) return false;
  char* end = nullptr;
  const long type = std::strtol(name, &end, 10);
  if (end != dash) return false;
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < hexLength / 2; ++i) {
    const int hi = nibble(dash[1 + 2 * i]), lo = nibble(dash[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    handleBytes(fh)[i] = uint8_t(hi << 4 | lo);
  }
  fh->handle_type = int(type);
  fh->handle_bytes = unsigned(hexLength / 2);
  return true;
}

// The first use of a volume's store in the process sweeps it.
void sweepOnce(const std::string& mountPoint) {
  static std::mutex mutex;  // static: guards the process-wide set below
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(mountPoint).second) return;
  }
  const int saved = errno;
  sweep(mountPoint);
  errno = saved;
}

}  // namespace

bool isMarked(const std::string& path) {
  return xattr::getRaw(path, kResourceForkOverflowAttribute, nullptr, 0, LinkMode::Link) >= 0;
}

std::optional<Bytes> read(const std::string& path) {
  auto place = placeOf(path, false);
  if (!place) return std::nullopt;
  UniqueFd fd(::open(fileOf(*place).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  Bytes value(size_t(st.st_size));
  size_t done = 0;
  while (done < value.size()) {
    const ssize_t n = ::pread(fd.get(), value.data() + done, value.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += size_t(n);
  }
  value.resize(done);
  return value;
}

bool sizes(const std::string& path, uint64_t* logical, uint64_t* physical) {
  auto place = placeOf(path, false);
  if (!place) return false;
  struct stat st {};
  if (::lstat(fileOf(*place).c_str(), &st) != 0) return false;
  *logical = uint64_t(st.st_size);
  *physical = uint64_t(st.st_blocks) * 512;
  return true;
}

bool write(const std::string& path, const Bytes& value) {
  // An item that cannot hold the marker (a volume without any attributes) could never find
  // its fork again.
  if (xattr::getRaw(path, kResourceForkOverflowAttribute, nullptr, 0, LinkMode::Link) < 0 && errno == ENOTSUP)
    return false;
  auto place = placeOf(path, true);
  if (!place) return false;
  if (!writeFileAtomically(fileOf(*place), value, AtomicWriteOptions{})) return false;
  return xattr::setRaw(path, kResourceForkOverflowAttribute, "", 0, 0, LinkMode::Link) == 0;
}

bool remove(const std::string& path) {
  if (!isMarked(path)) return true;
  auto place = placeOf(path, false);
  if (!place) return false;
  if (::unlink(fileOf(*place).c_str()) != 0 && errno != ENOENT) return false;
  return xattr::removeRaw(path, kResourceForkOverflowAttribute, LinkMode::Link) == 0 || errno == ENODATA;
}

int sweep(const std::string& mountPoint) {
  UniqueFd mountFd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mountFd) return 0;
  UniqueFd folderFd(::openat(mountFd.get(), kStoreFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) return 0;
  const int folder = folderFd.get();
  DIR* dir = ::fdopendir(folderFd.release());
  if (!dir) return 0;
  int removed = 0;
  alignas(struct file_handle) uint8_t buffer[sizeof(struct file_handle) + kFileHandleRoom];
  auto* fh = reinterpret_cast<struct file_handle*>(buffer);
  while (const dirent* e = ::readdir(dir)) {
    if (!handleOfName(e->d_name, fh)) continue;
    UniqueFd item(::open_by_handle_at(mountFd.get(), fh, O_PATH | O_CLOEXEC));
    if (!item && errno == ESTALE && ::unlinkat(folder, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int unlinkKeepingNoFork(int folder, const char* name) {
  std::optional<std::string> kept;
  struct stat st {};
  // Only the last link of a marked file takes its fork along: other links still name it.
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    UniqueFd item(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const std::string itemPath = item ? "/proc/self/fd/" + std::to_string(item.get()) : std::string();
    if (item && ::getxattr(itemPath.c_str(), kResourceForkOverflowAttribute, nullptr, 0) >= 0)
      if (auto place = placeAt(item.get(), "", AT_EMPTY_PATH, itemPath, false)) kept = fileOf(*place);
  }
  if (::unlinkat(folder, name, 0) != 0) return -1;
  if (kept) ::unlink(kept->c_str());
  return 0;
}

bool isOverflowStoreEntry(int dirfd, const char* name) {
  if (std::strcmp(name, kStoreFolderName) != 0) return false;
  struct statx x {};
  if (::statx(dirfd, "", AT_EMPTY_PATH, 0, &x) != 0) return false;
  return (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace ha::macfs::overflow
