// Folders held by descriptor for walks that remove (held_folders.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/thread_stack.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/beneath_lookup.h"
#include "filemanager/macfs/folder_trail.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/own_process_paths.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/resource_fork_overflow.h"

namespace ha::macfs {
namespace {

constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The walks go one call deeper for each folder they hold: a folder is not held when less
// than this is left of the thread's stack, which leaves room for the work at that depth.
constexpr size_t kStackMargin = 512 << 10;

// An entry name is one component: anything else could step out of the held folder.
bool isEntryName(const std::string& name) { return isSingleName(name); }

// The folders one walk holds, from the folder it was begun in down to the deepest it holds
// now: the walks hold each folder while they work beneath it, so their held folders are a
// trail, of which only a few stay open whatever the depth.
struct HeldTrail {
  explicit HeldTrail(UniqueFd top) : trail(std::move(top), FolderTrail::Mounts::Cross) {}
  FolderTrail trail;
  std::vector<bool> released{false};  // per level: its held folder is gone

  // A held folder that goes before the one beneath it is left on the trail until that one goes.
  void release(size_t level) {
    released[level] = true;
    while (trail.depth() > 0 && released.back()) {
      released.pop_back();
      trail.leave();
    }
  }
};

class LinuxHeldFolder final : public HeldFolder {
 public:
  LinuxHeldFolder(std::shared_ptr<HeldTrail> walk, size_t level) : walk_(std::move(walk)), level_(level) {}
  ~LinuxHeldFolder() override { walk_->release(level_); }
  // -1, with errno set, when the folder cannot be opened again (no longer the folder held).
  int fd() const { return walk_->trail.at(level_); }
  // The kernel resolves /proc/self/fd/N to the open folder itself, so the entry is found
  // in this folder even after the folder was renamed or its path now leads elsewhere.
  std::string entryPath(const std::string& name) const override {
    return "/proc/self/fd/" + std::to_string(fd()) + "/" + name;
  }
  Result<Identity> identity() const override {
    const int at = fd();
    struct stat st {};
    if (at < 0 || ::fstat(at, &st) != 0) return Failure::fromErrno();
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(at)).c_str(), path, sizeof path);
    if (n < 0) return Failure::fromErrno();
    // A folder removed meanwhile, or one outside this process's root, has no path to note.
    if (size_t(n) == sizeof path || path[0] != '/') return Failure{kDarwinENOENT};
    return Identity{uint64_t(major(st.st_dev)) << 32 | minor(st.st_dev), uint64_t(st.st_ino), std::string(path, size_t(n))};
  }

  // Holds the folder `name`, which the caller opened from this folder as `inner`: one level
  // down the trail when this is the deepest folder held, else (or `apart`) a trail of its own.
  std::unique_ptr<HeldFolder> holdBeneath(const std::string& name, UniqueFd inner, FolderTrail::Mounts mounts,
                                          bool apart = false) const {
    if (apart || level_ != walk_->trail.depth())
      return std::make_unique<LinuxHeldFolder>(std::make_shared<HeldTrail>(std::move(inner)), 0);
    if (!walk_->trail.enter(name, std::move(inner), mounts)) return nullptr;
    walk_->released.push_back(false);
    return std::make_unique<LinuxHeldFolder>(walk_, walk_->trail.depth());
  }

 private:
  std::shared_ptr<HeldTrail> walk_;
  size_t level_;
};

const LinuxHeldFolder& held(const HeldFolder& folder) { return static_cast<const LinuxHeldFolder&>(folder); }
int heldFd(const HeldFolder& folder) { return held(folder).fd(); }

// The entry `name` of `folder`, opened by `open` and held beneath it.
template <typename Open>
Result<std::unique_ptr<HeldFolder>> holdEntry(const HeldFolder& folder, const std::string& name,
                                              FolderTrail::Mounts mounts, Open open) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  // Deeper than the walk's stack can go: a path that deep could not be given either.
  if (stackRoomLeft() < kStackMargin) return Failure{kDarwinENAMETOOLONG};
  const int from = heldFd(folder);
  if (from < 0) return Failure::fromErrno();
  UniqueFd fd = open(from);
  if (!fd) return errno == EXDEV ? Failure{kDarwinEBUSY} : Failure::fromErrno();
  auto inner = held(folder).holdBeneath(name, std::move(fd), mounts);
  if (!inner) return Failure::fromErrno();
  return inner;
}

// Volumes that give every item the owner the mount names, whoever made it.
bool ownersFixedByMount(int fd) {
  constexpr long kExfatMagic = 0x2011BAB0, kNtfsMagic = 0x5346544E, kFuseMagic = 0x65735546;
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return false;
  const long type = long(volume.f_type);
  return type == MSDOS_SUPER_MAGIC || type == kExfatMagic || type == kNtfsMagic || type == kFuseMagic;
}

// The folder just made as `name` in `from`, opened: the very folder made, or nothing. Its
// identity is read the moment it was made; anything a user put at its name meanwhile is
// either another item or a folder not owned by this process (which only its own walks make
// where a user could move them).
UniqueFd openMadeFolder(int from, const std::string& name) {
  struct stat made {}, opened {};
  if (::fstatat(from, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
  UniqueFd fd(::openat(from, name.c_str(), kHeldFolderFlags));
  if (!fd) return fd;
  if (::fstat(fd.get(), &opened) != 0) return UniqueFd();
  const bool same = opened.st_dev == made.st_dev && opened.st_ino == made.st_ino;
  if (!same || (opened.st_uid != ::geteuid() && !ownersFixedByMount(fd.get()))) return errno = ENOENT, UniqueFd();
  return fd;
}

}  // namespace

Result<std::unique_ptr<HeldFolder>> LinuxStore::makeHeldFolder(const HeldFolder& folder, const std::string& name,
                                                               uint32_t permissions, bool apart) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  const int from = heldFd(folder);
  if (from < 0) return Failure::fromErrno();
  if (::mkdirat(from, name.c_str(), permissions & 07777) != 0) return Failure::fromErrno();
  UniqueFd fd = openMadeFolder(from, name);
  // The umask may have narrowed the mode.
  if (!fd || ::fchmod(fd.get(), permissions & 07777) != 0) return Failure::fromErrno();
  auto inner = held(folder).holdBeneath(name, std::move(fd), FolderTrail::Mounts::Cross, apart);
  if (!inner) return Failure::fromErrno();
  return inner;
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdCopiedFolderEntry(const HeldFolder& folder, const std::string& name,
                                                                      bool apart) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  const int from = heldFd(folder);
  if (from < 0) return Failure::fromErrno();
  UniqueFd fd(::openat(from, name.c_str(), kHeldFolderFlags));
  if (!fd) return Failure::fromErrno();
  auto inner = held(folder).holdBeneath(name, std::move(fd), FolderTrail::Mounts::Cross, apart);
  if (!inner) return Failure::fromErrno();
  return inner;
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolder(const std::string& path) {
  if (path.empty()) return Failure{kDarwinENOENT};
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder this process may search but not read (a drop box) is held all the same: its
  // entries are reached through it, only its listing is refused.
  if (!fd && errno == EACCES) fd = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(std::make_unique<LinuxHeldFolder>(std::make_shared<HeldTrail>(std::move(fd)), 0));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdClientFolder(const std::string& path, ClientFolderOf which) {
  if (path.empty() && which == ClientFolderOf::Path) return Failure{kDarwinENOENT};
  ClientFolderOpen opened = openClientFolder(path, which);
  if (opened.reaches) return Failure{kParamErr};
  if (opened.namesNoItem) return std::unique_ptr<HeldFolder>();
  if (!opened.fd) return errno = opened.error, Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(
      std::make_unique<LinuxHeldFolder>(std::make_shared<HeldTrail>(std::move(opened.fd)), 0));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolderWithoutLinks(const std::string& path) {
  if (path.empty() || path.front() != '/') return Failure{kDarwinEINVAL};
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  UniqueFd fd = openFolderWithoutLinks(path);
  if (!fd) return Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(std::make_unique<LinuxHeldFolder>(std::make_shared<HeldTrail>(std::move(fd)), 0));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolderEntry(const HeldFolder& folder, const std::string& name) {
  return holdEntry(folder, name, FolderTrail::Mounts::Cross,
                   [&](int from) { return UniqueFd(::openat(from, name.c_str(), kHeldFolderFlags)); });
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolderEntryToRemove(const HeldFolder& folder,
                                                                      const std::string& name) {
  return holdEntry(folder, name, FolderTrail::Mounts::Stay,
                   [&](int from) { return openFolderEntryToRemove(from, name.c_str()); });
}

bool LinuxStore::isMountPointEntry(const HeldFolder& folder, const std::string& name) {
  return isEntryName(name) && macfs::isMountPointEntry(heldFd(folder), name.c_str());
}

Result<std::vector<std::string>> LinuxStore::heldFolderNames(const HeldFolder& folder) {
  // readdir works on its own descriptor, so the held one keeps its position and stays open.
  UniqueFd copy(::openat(heldFd(folder), ".", kHeldFolderFlags));
  if (!copy) return Failure::fromErrno();
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return Failure::fromErrno();
  copy.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) {
    Failure failure = Failure::fromErrno();
    ::closedir(dir);
    return failure;
  }
  ::closedir(dir);
  return names;
}

Status LinuxStore::linkHeldEntry(const HeldFolder& folder, const std::string& name, uint64_t inode,
                                 const std::string& newPath) {
  if (!isEntryName(name) || holdsNul(newPath)) return Failure{kDarwinEINVAL};
  const int from = heldFd(folder);
  if (from < 0) return Failure::fromErrno();
  // The entry opened as it is (a link itself), checked, and linked from that descriptor.
  UniqueFd item(::openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(item.get(), &st) != 0) return Failure::fromErrno();
  if (uint64_t(st.st_ino) != inode) return Failure{kDarwinENOENT};
  if (::linkat(item.get(), "", AT_FDCWD, newPath.c_str(), AT_EMPTY_PATH) != 0) return Failure::fromErrno();
  return Done{};
}

// The unnamed file is made and named through the folder's descriptor, not a path through
// /proc: the entry is the held folder's either way, and the walk of that path is skipped.
Result<UniqueFd> LinuxStore::createUnnamedFileIn(const HeldFolder& folder, uint32_t mode, bool noDefaultAcl) {
  const int at = heldFd(folder);
  if (at < 0) return Failure::fromErrno();
  return createUnnamedFileAt(at, mode, noDefaultAcl);
}

Status LinuxStore::nameUnnamedFileIn(int fd, const HeldFolder& folder, const std::string& name) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  const int at = heldFd(folder);
  if (at < 0) return Failure::fromErrno();
  return nameUnnamedFileAt(fd, at, name);
}

Status LinuxStore::removeHeldEntry(const HeldFolder& folder, const std::string& name, bool isFolder) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  const int removed = isFolder ? ::unlinkat(heldFd(folder), name.c_str(), AT_REMOVEDIR)
                                : overflow::unlinkKeepingNoFork(heldFd(folder), name.c_str());
  if (removed != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
