// Folders held by descriptor for walks that remove (held_folders.h).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/beneath_lookup.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/resource_fork_overflow.h"

namespace ha::macfs {
namespace {

constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An entry name is one component: anything else could step out of the held folder.
bool isEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && !holdsNul(name);
}

class LinuxHeldFolder final : public HeldFolder {
 public:
  explicit LinuxHeldFolder(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // The kernel resolves /proc/self/fd/N to the open folder itself, so the entry is found
  // in this folder even after the folder was renamed or its path now leads elsewhere.
  std::string entryPath(const std::string& name) const override {
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
  }

 private:
  UniqueFd fd_;
};

int heldFd(const HeldFolder& folder) { return static_cast<const LinuxHeldFolder&>(folder).fd(); }

}  // namespace

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolder(const std::string& path) {
  if (path.empty()) return Failure{kDarwinENOENT};
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(std::make_unique<LinuxHeldFolder>(std::move(fd)));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolderEntry(const HeldFolder& folder, const std::string& name) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  UniqueFd fd(::openat(heldFd(folder), name.c_str(), kHeldFolderFlags));
  if (!fd) return Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(std::make_unique<LinuxHeldFolder>(std::move(fd)));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::holdFolderEntryToRemove(const HeldFolder& folder,
                                                                      const std::string& name) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  UniqueFd fd = openFolderEntryToRemove(heldFd(folder), name.c_str());
  if (!fd) return errno == EXDEV ? Failure{kDarwinEBUSY} : Failure::fromErrno();
  return std::unique_ptr<HeldFolder>(std::make_unique<LinuxHeldFolder>(std::move(fd)));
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

Status LinuxStore::removeHeldEntry(const HeldFolder& folder, const std::string& name, bool isFolder) {
  if (!isEntryName(name)) return Failure{kDarwinEINVAL};
  const int removed = isFolder ? ::unlinkat(heldFd(folder), name.c_str(), AT_REMOVEDIR)
                                : overflow::unlinkKeepingNoFork(heldFd(folder), name.c_str());
  if (removed != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
