#pragma once
// The disk I/O priority of the whole process, set from the client's policy number. The
// client speaks its platform's I/O policies; here each maps to a Linux I/O scheduling class
// and level, applied to every thread of the process (threads started later inherit it from
// the thread that starts them).
#include <optional>

namespace ha {

// Linux I/O scheduling classes (ioprio_set).
enum class IoPriorityClass { None = 0, RealTime = 1, BestEffort = 2, Idle = 3 };

struct IoPriority {
  IoPriorityClass ioClass = IoPriorityClass::None;
  int level = 0;  // 0 (highest) .. 7, best-effort and real-time only
  bool operator==(const IoPriority&) const = default;
};

// The policy numbers the client sends:
//   0 default -> class none; 1 important -> best-effort 0; 2 passive -> best-effort 4;
//   3 throttle -> idle;      4 utility -> best-effort 7;   5 standard -> best-effort 4.
// Nothing for any other number.
std::optional<IoPriority> ioPriorityForPolicy(int policy);

// The kernel's encoding of a priority (class in the top bits, level below).
int encodeIoPriority(IoPriority priority);

// Sets the priority of every thread of this process. False when the kernel refused it for
// any thread that still exists.
bool setProcessIoPriority(IoPriority priority);

// The priority of one thread (its kernel thread id); nothing when it cannot be read.
std::optional<IoPriority> threadIoPriority(int tid);

}  // namespace ha
