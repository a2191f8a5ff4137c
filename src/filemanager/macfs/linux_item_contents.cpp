// Folder entries, file data (whole, or read through one descriptor opened without following
// a final link) and new files and links on Linux (item_contents.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file_writer.h"
#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/snapshots.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

// Reads folders and files by path and makes new files and symbolic links, turning failures into
// Darwin error codes. Paths holding a NUL byte are refused before any system call, since c_str()
// would end at that byte and name another item. openContents hands its checked descriptor to a
// FileReader, which owns it and reads on from its file position; folderEntries and fileContents
// finish their reading before they return.
class FileReader final : public ContentReader {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(uint8_t* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return size_t(n);
      // A signal that interrupts the read is no failure: it is tried again. End of file comes back
      // as a successful 0.
      if (errno != EINTR) return Failure::fromErrno();
    }
  }

 private:
  UniqueFd fd_;
};

bool isDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

Result<std::unique_ptr<ContentReader>> LinuxStore::openContents(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  // O_NONBLOCK: a FIFO or a device must not hold the command thread; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  // Asked of the open descriptor, so the item judged is the very one read, whatever the path names
  // by now.
  if (!S_ISREG(st.st_mode)) return Failure{kDarwinEINVAL};
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ContentReader>(std::make_unique<FileReader>(std::move(fd)));
}

Result<std::vector<std::string>> LinuxStore::folderEntries(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return Failure::fromErrno();
  fd.release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (!isDotOrDotDot(e->d_name) && !isSnapshotFolderEntry(::dirfd(dir), e->d_name)) names.emplace_back(e->d_name);
  }
  // Saved before closedir, which may change errno.
  const int failed = errno ? darwinErrno(errno) : 0;
  ::closedir(dir);
  if (failed) return Failure{failed};
  return names;
}

Result<Bytes> LinuxStore::fileContents(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  // Without O_NOFOLLOW, unlike openContents: a final link is followed to its file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  if (S_ISDIR(st.st_mode)) return Failure{kDarwinEISDIR};
  Bytes data;
  // The size is only a hint. The loop reads to the end, so a file that grew meanwhile is still
  // read whole.
  data.reserve(size_t(st.st_size));
  uint8_t block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::fromErrno();
    if (n == 0) return data;
    data.insert(data.end(), block, block + n);
  }
}

Status LinuxStore::createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  int failed = 0;
  AtomicWriteOptions options;
  // Drops the file type bits and keeps the set-ID and sticky ones: 0100644 becomes 0644.
  options.mode = mode_t(permissions & 07777);
  options.failedErrno = &failed;
  // An errno left at 0 gives no cause to pass on, so EIO stands in.
  if (!writeFileAtomically(path, bytes, options)) return Failure{failed ? darwinErrno(failed) : kDarwinEIO};
  return Done{};
}

Status LinuxStore::createSymbolicLink(const std::string& path, const std::string& text) {
  if (holdsNul(path) || holdsNul(text)) return Failure{kDarwinEINVAL};
  const PathAt at = pathAt(path);
  // The text is stored as given and not looked up, so a link to a missing item can be made.
  if (::symlinkat(text.c_str(), at.dirfd, at.name) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
