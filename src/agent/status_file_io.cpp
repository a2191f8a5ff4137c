#include "agent/status_file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/console_log.h"

namespace ha {
namespace {

// Serialises this process's writers of one path: two threads renaming temporary files over
// the same target must not interleave their lock and rename.
std::mutex& writersMutexFor(const std::string& path) {
  static std::mutex tableMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> g(tableMutex);
  auto& m = table[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string systemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::string statusLockPathFor(const std::string& path) { return path + ".lock"; }

StatusFileLock::StatusFileLock(const std::string& path, Mode mode, double bound) {
  std::string lockPath = statusLockPathFor(path);
  if (mode == Mode::Exclusive) {
    // Root's alone (an older one is made so): a reader of another user could otherwise
    // hold it and stall every write. Those readers need no lock: the rename is atomic.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::fchmod(fd_, 0600);
  } else {
    fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) return;
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
  for (;;) {
    if (::flock(fd_, op) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StatusFileLock::~StatusFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

StatusWriteResult writeStatusBytes(const std::string& path, const Bytes& bytes, mode_t mode, double lockBound) {
  StatusWriteResult result;
  std::lock_guard<std::mutex> writers(writersMutexFor(path));
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    result.error = systemError("cannot create", tmp);
    return result;
  }
  // Readers of other users must be able to open the file the moment it is renamed in.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (!ok) result.error = systemError("cannot write", tmp);
  if (::close(fd) != 0 && ok) ok = false, result.error = systemError("cannot write", tmp);
  if (ok) {
    StatusFileLock lock(path, StatusFileLock::Mode::Exclusive, lockBound);
    if (!lock.held()) {
      result.lockTimedOut = true;
      logf("Status file %s still locked by a reader after %.1f s; replacing it anyway", path.c_str(), lockBound);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) ok = false, result.error = systemError("cannot rename to", path);
  }
  if (!ok) ::unlink(tmp.c_str());
  result.written = ok;
  return result;
}

StatusWriteResult writeStatusPropertyList(const std::string& path, const Value& value, mode_t mode, double lockBound) {
  std::string why;
  auto bytes = writePropertyList(value, PlistFormat::XML, &why);
  if (!bytes) {
    StatusWriteResult r;
    r.error = "cannot encode " + path + ": " + why;
    return r;
  }
  return writeStatusBytes(path, *bytes, mode, lockBound);
}

std::optional<Value> readStatusPropertyList(const std::string& path, double lockBound) {
  StatusFileLock lock(path, StatusFileLock::Mode::Shared, lockBound);
  return readPropertyListFile(path);
}

}  // namespace ha
