// Removal, copy and move of whole items and trees over descriptors (item_trees.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/beneath_lookup.h"
#include "filemanager/macfs/folder_trail.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/resource_fork_overflow.h"

namespace ha::macfs {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kAccessAcl = kPosixAccessAclAttribute;
constexpr const char* kDefaultAcl = kPosixDefaultAclAttribute;

// The folder holding the item at `path` (looked up by name, as the caller gave it) and the
// item's name in it.
struct Parent {
  UniqueFd fd;
  std::string leaf;
};
Result<Parent> openParent(const std::string& path) {
  if (path.empty()) return Failure{kDarwinENOENT};
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  PathParts parts = splitPath(path);
  if (parts.leaf.empty() || parts.leaf == "." || parts.leaf == "..") return Failure{kDarwinEINVAL};
  UniqueFd fd(::open(parts.parent.empty() ? "." : parts.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  return Parent{std::move(fd), std::move(parts.leaf)};
}

// The names in an open folder, "." and ".." left out. The descriptor stays open and usable.
std::optional<std::vector<std::string>> namesIn(int folder, int* error) {
  int copy = ::dup(folder);
  if (copy < 0) return *error = errno, std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    *error = errno;
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError) return *error = readError, std::nullopt;
  return names;
}

// ---- Removal ----

struct FirstRemovalFailure {
  int code = 0;
  void note(int linuxErrno) {
    if (!code) code = darwinErrno(linuxErrno);
  }
};

// Names of a folder still to be visited by a walk.
struct Pending {
  std::vector<std::string> names;
  size_t next = 0;
  size_t prefixLength = 0;  // of the folder's own relative path, where the walk keeps one
  bool done() const { return next == names.size(); }
};

// Removes the entry `leaf` of `parent` and, for a folder, everything beneath it, each folder
// after its contents. The walk goes on past what it cannot remove and notes the first failure.
void removeTree(UniqueFd parent, const std::string& leaf, FirstRemovalFailure& failure) {
  FolderTrail trail(std::move(parent), FolderTrail::Mounts::Stay);
  std::vector<Pending> stack{Pending{{leaf}}};
  while (!stack.empty()) {
    Pending& level = stack.back();
    if (level.done()) {
      stack.pop_back();
      if (stack.empty()) break;
      // The folder just emptied goes from the folder holding it.
      const std::string name = trail.currentName();
      trail.leave();
      const int holder = trail.current();
      if (holder < 0 || ::unlinkat(holder, name.c_str(), AT_REMOVEDIR) != 0) failure.note(errno);
      continue;
    }
    const std::string& name = level.names[level.next++];
    const int folder = trail.current();
    if (folder < 0) {
      failure.note(errno);
      level.next = level.names.size();  // what is left here cannot be reached any more
      continue;
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure.note(errno);
      continue;
    }
    // Another volume mounted inside the tree is no part of it: it stays, and so does the
    // folder it is mounted on.
    if (isMountPointEntry(folder, name.c_str())) {
      failure.note(EBUSY);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (overflow::unlinkKeepingNoFork(folder, name.c_str()) != 0) failure.note(errno);
      continue;
    }
    // A folder that cannot be opened or read may still be empty; its removal tells.
    UniqueFd inner = openFolderEntryToRemove(folder, name.c_str());
    int error = 0;
    auto names = inner ? namesIn(inner.get(), &error) : std::nullopt;
    if (inner && !names) failure.note(error);
    if (!names || !trail.enter(name, std::move(inner))) {
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) failure.note(errno);
      continue;
    }
    stack.push_back(Pending{std::move(*names)});
  }
}

// ---- Listing ----

// Lists everything beneath the open folder `top` into `out`, each folder before its
// contents; the Darwin errno of a folder that could not be read when the walk is to end
// there, else 0.
int listBeneath(UniqueFd top, TreeWalk walk, std::vector<std::string>& out) {
  const bool listing = walk == TreeWalk::Listing;
  FolderTrail trail(std::move(top), listing ? FolderTrail::Mounts::Cross : FolderTrail::Mounts::Stay);
  int error = 0;
  auto names = namesIn(trail.current(), &error);
  if (!names) return listing ? darwinErrno(error) : 0;
  std::vector<Pending> stack{Pending{std::move(*names)}};
  std::string prefix;  // the relative path of the folder the walk is in
  while (!stack.empty()) {
    Pending& level = stack.back();
    if (level.done()) {
      prefix.resize(level.prefixLength);
      stack.pop_back();
      trail.leave();
      continue;
    }
    const std::string& name = level.names[level.next++];
    const int folder = trail.current();
    if (folder < 0) {
      if (listing) return darwinErrno(errno);
      level.next = level.names.size();
      continue;
    }
    // The repairs before a removal touch nothing of another mount.
    if (!listing && isMountPointEntry(folder, name.c_str())) continue;
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(relative);
    struct stat st {};
    // An entry gone since the folder was read is simply not entered.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    UniqueFd inner(listing ? UniqueFd(::openat(folder, name.c_str(), kFolderFlags))
                           : openFolderEntryToRemove(folder, name.c_str()));
    auto innerNames = inner ? namesIn(inner.get(), &error) : std::nullopt;
    if (!inner) error = errno;
    if (!innerNames || !trail.enter(name, std::move(inner))) {
      if (listing) return darwinErrno(innerNames ? errno : error);
      continue;  // not entered: the next pass will read it
    }
    const size_t outerLength = prefix.size();
    prefix = std::move(relative);
    stack.push_back(Pending{std::move(*innerNames), 0, outerLength});
  }
  return 0;
}

// ---- Copy ----

// Carries one POSIX ACL attribute between open items, whatever its size. An item without
// one has nothing to give; a target that cannot hold it fails the copy, which would else
// keep the source's mask as its group bits and grant the owning group what the ACL did not.
bool carryAcl(int from, int to, const char* name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    std::vector<char> value(size_t(size) + 1);  // one byte more: a value that grew is read again
    const ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
    if ((n < 0 && errno == ERANGE) || size_t(n) == value.size()) continue;
    if (n < 0) return false;
    return ::fsetxattr(to, name, value.data(), size_t(n), 0) == 0;
  }
}

// One stretch [offset, end): the kernel's copy where the pair of volumes allows it, else
// through a buffer.
bool copyRange(int from, int to, uint64_t offset, uint64_t end) {
  while (offset < end) {
    loff_t in = loff_t(offset), out = loff_t(offset);
    ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(std::min<uint64_t>(end - offset, 1 << 30)), 0);
    if (n > 0) {
      offset += uint64_t(n);
      continue;
    }
    if (n == 0) return true;  // the file ended early: its size is set all the same
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // this pair of volumes cannot: copy through a buffer instead
  }
  char buffer[1 << 16];
  while (offset < end) {
    auto n = fd::readAt(from, offset,
                        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer),
                                           size_t(std::min<uint64_t>(end - offset, sizeof buffer))));
    if (!n) return errno = linuxErrnoForDarwin(n.error()), false;
    if (*n == 0) return true;
    auto written = fd::writeAt(to, offset, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buffer), size_t(*n)));
    if (!written) return errno = linuxErrnoForDarwin(written.error()), false;
    offset += *n;
  }
  return true;
}

// The file's stretches of data, its holes left holes, then its size.
bool copyData(int from, int to, uint64_t size) {
  for (uint64_t offset = 0; offset < size;) {
    auto extent = fd::nextData(from, offset, size);
    if (!extent) return errno = linuxErrnoForDarwin(extent.error()), false;
    if (!*extent) break;
    if (!copyRange(from, to, (*extent)->start, (*extent)->end)) return false;
    offset = (*extent)->end;
  }
  // A source that shrank meanwhile gives what it still held, never zeros in its place.
  struct stat now {};
  const uint64_t end = ::fstat(from, &now) == 0 ? std::min(size, uint64_t(now.st_size)) : size;
  return ::ftruncate(to, off_t(end)) == 0;
}

// Owner, ACL, permissions and times of a new item open as `to`, taken from `st` and the
// source open as `from`. The owner first (a change of owner clears set-ID bits), the ACL
// before the mode (whose group bits are then the ACL's mask, as at the source), the times
// last. An owner the process may not give (EPERM, or an ID the file system cannot hold:
// EINVAL) stays the process's, as cp does; any other failure fails the item.
bool finishItem(int from, int to, const struct stat& st) {
  if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM && errno != EINVAL) return false;
  if (!carryAcl(from, to, kAccessAcl) || (S_ISDIR(st.st_mode) && !carryAcl(from, to, kDefaultAcl))) return false;
  if (::fchmod(to, st.st_mode & 07777) != 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(to, times) == 0;
}

class TreeCopy {
 public:
  std::vector<std::string> made;
  int failure = 0;
  std::function<void(uint64_t)> madeTop;  // told the top's inode once it is made

  // Copies the entry `fromName` of `fromFolder` to the new entry `toName` of `toFolder`, a
  // folder with everything beneath it, each folder finished after its contents.
  bool run(UniqueFd fromFolder, const std::string& fromName, UniqueFd toFolder, const std::string& toName) {
    FolderTrail from(std::move(fromFolder), FolderTrail::Mounts::Cross);
    FolderTrail to(std::move(toFolder), FolderTrail::Mounts::Cross);
    struct Level : Pending {
      struct stat st {};
    };
    std::vector<Level> stack;
    std::string prefix;  // the relative path of the folder being copied into
    for (bool top = true; top || !stack.empty(); top = false) {
      const std::string* name = &fromName;
      if (!top) {
        Level& level = stack.back();
        if (level.done()) {
          const int in = from.current(), out = to.current();
          if (in < 0 || out < 0 || !finishItem(in, out, level.st)) return fail();
          prefix.resize(level.prefixLength);
          stack.pop_back();
          from.leave();
          to.leave();
          continue;
        }
        name = &level.names[level.next++];
      }
      const int in = from.current(), out = to.current();
      if (in < 0 || out < 0) return fail();
      std::string relative = top ? "" : prefix.empty() ? *name : prefix + "/" + *name;
      struct stat st {};
      if (::fstatat(in, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
      const std::string& newName = top ? toName : *name;
      if (!S_ISDIR(st.st_mode)) {
        if (!copyOne(in, *name, out, newName, relative, st)) return false;
        continue;
      }
      // A folder copied into itself would be met again inside the copy, without end.
      if (madeFolders_.count({st.st_dev, st.st_ino})) continue;
      Level level;
      level.st = st;
      if (!beginFolder(in, *name, out, newName, relative, from, to, level.names)) return false;
      level.prefixLength = prefix.size();
      prefix = std::move(relative);
      stack.push_back(std::move(level));
    }
    return true;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> madeFolders_;

  bool fail() {
    failure = lastDarwinErrno();
    return false;
  }

  // The top made: the open item itself for "", else the entry `name` of the open folder.
  void tellTop(int at, const std::string& name) {
    struct stat st {};
    if (madeTop && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0)) == 0)
      madeTop(uint64_t(st.st_ino));
  }

  bool copyOne(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
               const std::string& relative, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return copyFile(fromFolder, fromName, toFolder, toName, relative, st);
    if (S_ISLNK(st.st_mode)) return copyLink(fromFolder, fromName, toFolder, toName, relative, st);
    return copySpecial(toFolder, toName, relative, st);
  }

  bool copyFile(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                const std::string& relative, const struct stat& st) {
    UniqueFd in(::openat(fromFolder, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!in) return fail();
    UniqueFd out(::openat(toFolder, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail();
    made.push_back(relative);
    if (relative.empty()) tellTop(out.get(), "");
    if (!copyData(in.get(), out.get(), uint64_t(st.st_size)) || !finishItem(in.get(), out.get(), st)) return fail();
    return out.close() || fail();
  }

  // Makes the new folder and steps both walks into the pair; `names` receives what the source
  // holds.
  bool beginFolder(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                   const std::string& relative, FolderTrail& from, FolderTrail& to, std::vector<std::string>& names) {
    UniqueFd in(::openat(fromFolder, fromName.c_str(), kFolderFlags));
    if (!in) return fail();
    if (::mkdirat(toFolder, toName.c_str(), 0700) != 0) return fail();
    UniqueFd out(::openat(toFolder, toName.c_str(), kFolderFlags));
    if (!out) return fail();
    made.push_back(relative);
    if (struct stat own {}; ::fstat(out.get(), &own) == 0) {
      madeFolders_.insert({own.st_dev, own.st_ino});
      if (relative.empty() && madeTop) madeTop(uint64_t(own.st_ino));
    }
    int error = 0;
    auto listed = namesIn(in.get(), &error);
    if (!listed) {
      errno = error;
      return fail();
    }
    names = std::move(*listed);
    return (from.enter(fromName, std::move(in)) && to.enter(toName, std::move(out))) || fail();
  }

  bool copyLink(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                const std::string& relative, const struct stat& st) {
    std::string text(size_t(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(fromFolder, fromName.c_str(), text.data(), text.size());
    if (n < 0) return fail();
    text.resize(size_t(n));
    if (::symlinkat(text.c_str(), toFolder, toName.c_str()) != 0) return fail();
    made.push_back(relative);
    if (relative.empty()) tellTop(toFolder, toName);
    return finishByName(toFolder, toName, st);
  }

  // FIFOs, sockets and devices: a new node of the same kind.
  bool copySpecial(int toFolder, const std::string& toName, const std::string& relative, const struct stat& st) {
    if (::mknodat(toFolder, toName.c_str(), st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0) return fail();
    made.push_back(relative);
    if (relative.empty()) tellTop(toFolder, toName);
    return finishByName(toFolder, toName, st);
  }

  // Owner and times of an item that cannot be opened (never through a link).
  bool finishByName(int folder, const std::string& name, const struct stat& st) {
    if (::fchownat(folder, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM &&
        errno != EINVAL)
      return fail();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || fail();
  }
};

}  // namespace

Status LinuxStore::removeItem(const std::string& path) {
  auto parent = openParent(path);
  if (!parent) return Failure{parent.error()};
  FirstRemovalFailure failure;
  removeTree(std::move(parent.value().fd), parent->leaf, failure);
  if (failure.code) return Failure{failure.code};
  return Done{};
}

Result<std::vector<std::string>> LinuxStore::subpathsOfTree(const std::string& path, TreeWalk walk) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  UniqueFd top;
  if (walk == TreeWalk::Listing) {
    top = UniqueFd(::open(path.c_str(), kFolderFlags & ~O_NOFOLLOW));
  } else {
    // The top itself as the walks that remove reach it: by its own name in its folder (a
    // final "/" does not lead through a link), never a mount point.
    auto parent = openParent(path);
    if (!parent) return Failure{parent.error()};
    top = openFolderEntryToRemove(parent->fd.get(), parent->leaf.c_str());
    if (!top && errno == EXDEV) return Failure{kDarwinEBUSY};
  }
  if (!top) return Failure::fromErrno();
  std::vector<std::string> out;
  if (int failed = listBeneath(std::move(top), walk, out)) return Failure{failed};
  return out;
}

Result<std::vector<std::string>> LinuxStore::copyItem(const std::string& from, const std::string& to) {
  return copyItemTellingTop(from, to, {});
}

Result<std::vector<std::string>> LinuxStore::copyItemTellingTop(const std::string& from, const std::string& to,
                                                                const std::function<void(uint64_t inode)>& madeTop) {
  auto source = openParent(from);
  if (!source) return Failure{source.error()};
  auto destination = openParent(to);
  if (!destination) return Failure{destination.error()};
  TreeCopy copy;
  copy.madeTop = madeTop;
  if (!copy.run(std::move(source.value().fd), source->leaf, std::move(destination.value().fd), destination->leaf))
    return Failure{copy.failure ? copy.failure : kDarwinEIO};
  return std::move(copy.made);
}

Status LinuxStore::renameItem(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return Failure{kDarwinEINVAL};
  const PathAt source = pathAt(from), target = pathAt(to);
  if (::renameat2(source.dirfd, source.name, target.dirfd, target.name, RENAME_NOREPLACE) == 0) return Done{};
  // EINVAL is also the answer of a file system that does not know the flag; a folder moved
  // into itself is the other cause.
  if (errno == EINVAL && !isAtOrBeneath(to, from)) return Failure{kDarwinENOTSUP};
  return Failure::fromErrno();
}

}  // namespace ha::macfs
