#include "platform/status_file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"

namespace ha {
namespace {

// Serialises this process's writers of one path: two threads renaming temporary files over
// the same target must not interleave their lock and rename.
std::mutex& writersMutexFor(const std::string& path) {
  static std::mutex tableMutex;  // static: guards the process-wide table below
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> g(tableMutex);
  auto& m = table[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

std::string statusLockPathFor(const std::string& path) { return path + ".lock"; }

StatusFileLock::StatusFileLock(const std::string& path, Mode mode, double bound) {
  std::string lockPath = statusLockPathFor(path);
  if (mode == Mode::Exclusive) {
    // Root's alone (an older one is made so): a reader of another user could otherwise
    // hold it and stall every write. Those readers need no lock: the rename is atomic.
    fd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_) ::fchmod(fd_.get(), 0600);
  } else {
    fd_.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd_) return;
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
  for (;;) {
    if (::flock(fd_.get(), op) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StatusWriteResult writeStatusBytes(const std::string& path, const Bytes& bytes, mode_t mode, double lockBound) {
  StatusWriteResult result;
  std::lock_guard<std::mutex> writers(writersMutexFor(path));
  // Readers of other users must be able to open the file the moment it is renamed in.
  AtomicWriteOptions options;
  options.mode = mode;
  std::optional<StatusFileLock> lock;  // held from before the rename until the write returns
  options.beforeRename = [&] {
    lock.emplace(path, StatusFileLock::Mode::Exclusive, lockBound);
    if (!lock->held()) {
      result.lockTimedOut = true;
      logf("Status file %s still locked by a reader after %.1f s; replacing it anyway", path.c_str(), lockBound);
    }
    return true;
  };
  result.written = writeFileAtomically(path, bytes, options, &result.error);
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
