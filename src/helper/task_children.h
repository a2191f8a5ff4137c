#pragma once
// The state the helper tool's children start from: a job the tool loads runs as it would at
// boot, not as the caller's scrubbed setuid process. For the duration of a scope the
// tool's standard input and output (the caller's socket) are on /dev/null, since a child
// holding the socket would keep the reply's end from the caller; the umask is 022, the
// environment holds PATH only, and the resource limits are those of process 1, within the
// hard limits the tool inherited.
#include <sys/types.h>

#include "base/unique_fd.h"

namespace ha {

inline constexpr const char* kTaskChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";

class TaskChildState {
 public:
  TaskChildState();
  ~TaskChildState();  // the socket back on 0 and 1
  TaskChildState(const TaskChildState&) = delete;
  TaskChildState& operator=(const TaskChildState&) = delete;

 private:
  UniqueFd savedInput_, savedOutput_;
};

// Applies process 1's soft and hard limits, each at most the present hard limit.
void adoptInitLimits();

}  // namespace ha
