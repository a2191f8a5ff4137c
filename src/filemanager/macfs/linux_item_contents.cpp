// File data read through one descriptor opened without following a final link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

class FileReader final : public ContentReader {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(uint8_t* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Failure::fromErrno();
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<ContentReader>> LinuxStore::openContents(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  // O_NONBLOCK: a FIFO or a device must not hold the command thread; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  if (!S_ISREG(st.st_mode)) return Failure{kDarwinEINVAL};
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ContentReader>(std::make_unique<FileReader>(std::move(fd)));
}

}  // namespace ha::macfs
