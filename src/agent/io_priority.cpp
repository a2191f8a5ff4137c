/*
 * Maps a policy number to a Linux I/O class and level, and applies a priority through the raw
 * ioprio_set system call. setProcessIoPriority() encodes the value once and sets it on each thread
 * listed in /proc/self/task, since one call here reaches one thread. threadIoPriority() reads one
 * thread's value back and undoes the encoding.
 */
#include "agent/io_priority.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ha {
namespace {

constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a thread id names one thread
constexpr int kClassShift = 13;
constexpr int kLevelMask = (1 << kClassShift) - 1;
// The kernel's list of this process's threads.
constexpr const char* kOwnThreads = "/proc/self/task";

}  // namespace

std::optional<IoPriority> ioPriorityForPolicy(int policy) {
  switch (policy) {
    case 0:
      return IoPriority{IoPriorityClass::None, 0};
    case 1:
      return IoPriority{IoPriorityClass::BestEffort, 0};
    case 2:
      return IoPriority{IoPriorityClass::BestEffort, 4};
    case 3:
      return IoPriority{IoPriorityClass::Idle, 0};
    case 4:
      return IoPriority{IoPriorityClass::BestEffort, 7};
    case 5:
      return IoPriority{IoPriorityClass::BestEffort, 4};
    default:
      return std::nullopt;
  }
}

int encodeIoPriority(IoPriority priority) {
  // The class sits above the low 13 bits: best-effort level 4 gives (2 << 13) | 4 = 16388. The
  // mask, 8191, keeps a level from spilling into the class.
  return (int(priority.ioClass) << kClassShift) | (priority.level & kLevelMask);
}

bool setProcessIoPriority(IoPriority priority) {
  DIR* dir = ::opendir(kOwnThreads);
  if (!dir) return false;
  const int value = encodeIoPriority(priority);
  // A refusal is remembered but does not end the walk, so the remaining threads still get the
  // priority.
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    // A thread that ended since the listing was read is no failure.
    if (::syscall(SYS_ioprio_set, kWhoProcess, int(tid), value) != 0 && errno != ESRCH) ok = false;
  }
  ::closedir(dir);
  return ok;
}

std::optional<IoPriority> threadIoPriority(int tid) {
  const long value = ::syscall(SYS_ioprio_get, kWhoProcess, tid);
  if (value < 0) return std::nullopt;
  return IoPriority{IoPriorityClass(value >> kClassShift), int(value & kLevelMask)};
}

}  // namespace ha
