/*
 * Moves an item into a trash of the effective user by renaming it, so the trash must lie on the
 * item's own device: the home trash when it is there, otherwise one at the top of the item's
 * mount. moveToTrash first creates the info file exclusively, which claims a name, then renames
 * the item to that name under "files"; a name taken in either folder leads to the next numbered
 * one. Folders are held by descriptor, so later steps act in the very folders that were checked.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/trash.h"
#include "platform/system_paths.h"

namespace ha::macfs {
namespace {

constexpr int kTrashFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kMostTrashNames = 10000;

// A trash folder, held open, and how paths in its info files are written.
struct TrashPlace {
  UniqueFd folder;
  std::string path;
  std::string topdir;  // "": paths are absolute (the home trash)
};

// `extra` is O_NOFOLLOW where a link in the last place must be refused, and 0 where it may be
// followed.
Result<UniqueFd> openTrashFolderAt(int at, const std::string& name, int extra) {
  UniqueFd fd(::openat(at, name.c_str(), kTrashFolderFlags | extra));
  if (!fd) return Failure::fromErrno();
  return fd;
}

// The folder `name` in `at`, made 0700 when missing; none that is a link or belongs to
// another user.
Result<UniqueFd> ownTrashFolderAt(int at, const std::string& name) {
  // An existing entry is no error here: the open and the owner check below decide whether it can
  // be used.
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return Failure::fromErrno();
  UniqueFd fd(::openat(at, name.c_str(), kTrashFolderFlags | O_NOFOLLOW));
  if (!fd) return errno == ELOOP || errno == ENOTDIR ? Failure{kDarwinEACCES} : Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  // The owner is read through the descriptor, so the answer holds for the folder returned even if
  // the name is changed meanwhile.
  if (st.st_uid != ::geteuid()) return Failure{kDarwinEACCES};
  return fd;
}

// Taken from the user database, not from the environment; empty when the lookup fails or finds no
// entry, and then no home trash is used.
std::string effectiveUsersHome() {
  struct passwd entry {}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_dir;
}

// The device of the nearest folder of `path` that exists.
std::optional<dev_t> deviceOfNearestFolder(std::string path) {
  // With only /home/u/.local present, the stats of .../share/Trash and .../share fail and the
  // device of .local is returned.
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path.empty() || path == "/") return std::nullopt;
    path = splitPath(path).parent;
  }
}

// The home trash, when it lies on the device `device`; made (0700) as needed.
std::optional<Result<TrashPlace>> homeTrashOn(dev_t device) {
  // No value sends the caller on to the volume's trash; a failure inside the value ends the move.
  const std::string home = effectiveUsersHome();
  if (home.empty()) return std::nullopt;
  const std::string trash = SystemPaths::underRoot(home) + "/.local/share/Trash";
  // Asked before any mkdir, so an item on another device leaves no new folders in the home.
  if (deviceOfNearestFolder(trash) != device) return std::nullopt;
  std::string at = SystemPaths::underRoot(home);
  for (const char* part : {".local", "share", "Trash"}) {
    at = joinPath(at, part);
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Result<TrashPlace>(Failure::fromErrno());
  }
  auto folder = openTrashFolderAt(AT_FDCWD, trash, 0);
  if (!folder) return Result<TrashPlace>(Failure{folder.error()});
  return Result<TrashPlace>(TrashPlace{std::move(folder.value()), trash, ""});
}

// The trash at the top of the mount at `topdir`.
Result<TrashPlace> trashAtTopOf(const std::string& topdir) {
  auto top = openTrashFolderAt(AT_FDCWD, topdir, 0);
  if (!top) return Failure{top.error()};
  const std::string uid = std::to_string(::geteuid());
  // The shared folder counts only as a real folder with the sticky bit, which keeps users from
  // renaming each other's entries. If a step fails, the user's own folder serves: for user 1000,
  // .Trash/1000 is tried first, then .Trash-1000.
  if (auto shared = openTrashFolderAt(top->get(), ".Trash", O_NOFOLLOW)) {
    struct stat st {};
    if (::fstat(shared->get(), &st) == 0 && (st.st_mode & S_ISVTX))
      if (auto own = ownTrashFolderAt(shared->get(), uid))
        return TrashPlace{std::move(own.value()), joinPath(joinPath(topdir, ".Trash"), uid), topdir};
  }
  const std::string name = ".Trash-" + uid;
  auto own = ownTrashFolderAt(top->get(), name);
  if (!own) return Failure{own.error()};
  return TrashPlace{std::move(own.value()), joinPath(topdir, name), topdir};
}

// The name the item had, as the info file tells it.
std::string trashInfoPathOf(const TrashPlace& place, const std::string& path) {
  // With topdir "/mnt/usb", "/mnt/usb/docs/a.txt" loses 8 + 1 characters and becomes "docs/a.txt";
  // under "/" only the one slash goes.
  if (place.topdir.empty() || !isBeneath(path, place.topdir)) return path;
  return path.substr(place.topdir == "/" ? 1 : place.topdir.size() + 1);
}

Status writeTrashInfo(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Failure::fromErrno() : Failure{kDarwinEIO};
    at += size_t(n);
  }
  return Done{};
}

}  // namespace

std::string trashInfoText(const std::string& originalPath, std::time_t deleted) {
  std::string encoded;
  // Works on bytes, not characters: a space becomes %20, and a UTF-8 "é" becomes %C3%A9. Unsigned,
  // so that bytes above 0x7F are not sign-extended into longer escapes.
  for (unsigned char c : originalPath) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      encoded += char(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  struct tm local {};
  ::localtime_r(&deleted, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";
}

Result<std::string> LinuxStore::moveToTrash(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  const auto parts = splitPath(path);
  if (parts.leaf.empty() || parts.leaf == "." || parts.leaf == "..") return Failure{kDarwinEINVAL};
  // Held open so that the status and the rename below use the same folder; O_PATH needs no read
  // permission on it.
  UniqueFd parent(::open(parts.parent.empty() ? "." : parts.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return Failure::fromErrno();
  struct stat item {};
  if (::fstatat(parent.get(), parts.leaf.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return Failure::fromErrno();

  auto place = [&]() -> Result<TrashPlace> {
    if (auto home = homeTrashOn(item.st_dev)) return std::move(*home);
    auto volume = volumeContaining(path);
    if (!volume) return Failure{volume.error()};
    return trashAtTopOf(volume->mountPoint);
  }();
  if (!place) return Failure{place.error()};
  auto files = ownTrashFolderAt(place->folder.get(), "files");
  if (!files) return Failure{files.error()};
  auto info = ownTrashFolderAt(place->folder.get(), "info");
  if (!info) return Failure{info.error()};

  const std::string text = trashInfoText(trashInfoPathOf(*place, path), std::time(nullptr));
  // "a.txt" is tried as itself, then as "a.txt.2", "a.txt.3" and so on.
  for (int n = 1; n <= kMostTrashNames; ++n) {
    const std::string name = n == 1 ? parts.leaf : parts.leaf + "." + std::to_string(n);
    const std::string infoName = name + ".trashinfo";
    UniqueFd written(::openat(info->get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!written) {
      if (errno == EEXIST) continue;
      return Failure::fromErrno();
    }
    Status done = writeTrashInfo(written.get(), text);
    // A failed close counts as a failed write, so the item moves only after its info is written.
    if (done && !written.close()) done = Failure::fromErrno();
    // RENAME_NOREPLACE keeps an item already in "files" without an info file from being
    // overwritten.
    if (done && ::renameat2(parent.get(), parts.leaf.c_str(), files->get(), name.c_str(), RENAME_NOREPLACE) == 0)
      return joinPath(joinPath(place->path, "files"), name);
    // Saved before unlinkat can change errno; 0 after a failed write, so that only a taken name
    // goes on to the next number.
    const int failed = done ? errno : 0;
    const Failure failure = done ? Failure::fromErrno() : Failure{done.error()};
    ::unlinkat(info->get(), infoName.c_str(), 0);
    if (failed != EEXIST) return failure;
  }
  return Failure{kDarwinEEXIST};
}

}  // namespace ha::macfs
