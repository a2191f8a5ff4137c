#pragma once
// Finding processes by program name in /proc. A process matches a name when its kernel
// command name (which keeps only 15 characters) equals the name's first 15 characters and
// the base name of its argv[0] agrees with the name in its first 16. Kernel threads and
// zombies (no argv) never match.
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace ha {

struct ProcessScanOptions {
  std::optional<uid_t> realUid;       // only processes of this real user
  bool ownMountNamespaceOnly = false; // only processes that share our mount namespace
};

// Status codes of GetAllPIDsForProcessName.
inline constexpr int kProcessFound = 0;
inline constexpr int kProcessNotFound = -1;
inline constexpr int kProcessBadArgument = -2;    // no name, no array, no count, or size 0
inline constexpr int kProcessTableUnreadable = -3;  // errno in *error
inline constexpr int kProcessMoreThanRoom = -5;   // more matches than `size`

// Fills `pids` (room for `size`) with the matching processes and sets *count. The array,
// the count and *error (when given) start zeroed.
int GetAllPIDsForProcessName(const char* name, pid_t* pids, size_t size, size_t* count, int* error,
                             const ProcessScanOptions& options = {});

// The PID when exactly one process matches, else -1.
pid_t GetPIDForProcessName(const char* name, const ProcessScanOptions& options = {});

// Whether the agent (a process named HalvoAgentRemote of real uid 0) runs. A development
// or test root (HALVOAGENT_SYSROOT set) sees only the processes of its own mount namespace,
// so that agents of other roots on the machine are not taken for its own.
bool isDaemonRunning();

}  // namespace ha
