#pragma once
// Whole-file writes and reads of the small files the agent publishes for the settings
// application and the monitor, which run as other processes and other users.
//
// A write goes through the one atomic writer (atomic_file_writer.h): the file gets the
// target's final mode and is renamed into place, so a reader sees the old file or the new
// one, never part of one, and readers need no lock. Around the rename the writer holds an
// exclusive flock on a lock file beside the target ("<file>.lock", mode 0600: only root's
// processes can open it, so no other user can stall the agent's writes through it); such
// processes may hold a shared one to read a settled file. One that never lets go delays a
// write only by a bound: after it the file is replaced anyway, which is still safe because
// the rename is atomic. Readers that cannot open the lock file read without it.
//
// Lock order within the process: the writers' mutex of the path, then the flock.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/plist.h"
#include "base/unique_fd.h"
#include "base/value.h"

namespace ha {

inline constexpr double kStatusLockWaitBound = 2.0;  // seconds

// The lock file that guards `path`.
std::string statusLockPathFor(const std::string& path);

// A flock on the lock file of a status file, held for the life of the object. Waits at
// most `bound` seconds (polling every 10 ms); held() tells whether it was obtained.
class StatusFileLock {
 public:
  enum class Mode { Shared, Exclusive };
  StatusFileLock(const std::string& path, Mode mode, double bound = kStatusLockWaitBound);
  StatusFileLock(const StatusFileLock&) = delete;
  StatusFileLock& operator=(const StatusFileLock&) = delete;
  bool held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it releases the flock
  bool held_ = false;
};

struct StatusWriteResult {
  bool written = false;       // the file now holds the new contents
  bool lockTimedOut = false;  // a reader kept its lock past the bound; written regardless
  std::string error;
};

// `bytes` into `path` with the given mode, as described above.
StatusWriteResult writeStatusBytes(const std::string& path, const Bytes& bytes, mode_t mode,
                                   double lockBound = kStatusLockWaitBound);
// A property list in XML form, the form every status file uses.
StatusWriteResult writeStatusPropertyList(const std::string& path, const Value& value, mode_t mode,
                                          double lockBound = kStatusLockWaitBound);

// The file's property list read under a shared lock (read anyway after the bound);
// nothing when it is missing or not a property list.
std::optional<Value> readStatusPropertyList(const std::string& path, double lockBound = kStatusLockWaitBound);

}  // namespace ha
