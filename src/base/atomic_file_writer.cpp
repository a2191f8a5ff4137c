#include "base/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace ha {

namespace {

std::string failure(const char* what, const std::string& path, int code) {
  return std::string(what) + " " + path + ": " + std::strerror(code);
}

// A name no other writer picks: the target's name, a dot and 12 random hex digits; in the
// target's folder a dot and the digits alone when that would be longer than a name may be.
std::string temporaryNameFor(const std::string& path) {
  uint8_t noise[6] = {};
  size_t got = 0;
  while (got < sizeof noise) {
    const ssize_t n = ::getrandom(noise + got, sizeof noise - got, 0);
    if (n > 0) got += size_t(n);
    else if (errno != EINTR) break;  // the exclusive create still refuses a clash
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t leafStart = path.rfind('/') + 1;  // 0 without a slash
  const bool fits = path.size() - leafStart + 1 + 2 * sizeof noise <= NAME_MAX;
  std::string name = fits ? path + "." : path.substr(0, leafStart) + ".";
  for (uint8_t b : noise) name += kHex[b >> 4], name += kHex[b & 15];
  return name;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, const AtomicWriteOptions& options,
                         std::string* error) {
  std::string why;
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = temporaryNameFor(path);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    if (options.failedErrno) *options.failedErrno = errno;
    if (error) *error = failure("cannot create", temp, errno);
    return false;
  }
  int code = 0;  // errno of the failed step, given back to the caller after the clean-up
  // The mode given at creation is narrowed by the umask; readers rely on the exact one.
  bool ok = ::fchmod(fd.get(), options.mode) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  if (!ok) code = errno ? errno : EIO, why = failure("cannot write", temp, code);
  if (!fd.close() && ok) ok = false, code = errno, why = failure("cannot write", temp, code);
  if (ok && options.beforeRename && !options.beforeRename())
    ok = false, code = ECANCELED, why = "write of " + path + " abandoned";
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, code = errno, why = failure("cannot rename to", path, code);
  if (!ok) {
    ::unlink(temp.c_str());
    if (options.failedErrno) *options.failedErrno = code;
    if (error) *error = why;
    errno = code;
    return false;
  }
  // The rename itself is durable only once the folder is flushed; a folder that cannot be
  // opened for that (no read permission) still holds the new file.
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return true;
}

}  // namespace ha
