#pragma once
// The monitor's side of the agent's status file. The agent replaces the file whole (a
// rename) and holds an exclusive flock on its lock file around the rename; the monitor
// reads under a shared one, waiting at most the lock's bound. A file that is missing, a
// link, not a regular file, larger than kMaxStatusFileBytes, not a property-list
// dictionary, or the agent's placeholder (a dictionary without "runstat") gives no
// snapshot, and the file stays marked as changed so that the next call reads it again.
//
// Main thread only; markChanged() may be called from a watcher on any thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "monitor/agent_state.h"

namespace ha {

inline constexpr size_t kMaxStatusFileBytes = size_t(4) << 20;

class AgentStateReader {
 public:
  // Marked as changed from the start, so that the first call reads the file.
  explicit AgentStateReader(std::string statusFilePath, double lockBound = 2.0);

  // The current snapshot, read again first when the file is marked as changed; null while
  // no readable summary has been seen. Between changes every call returns the same object.
  std::shared_ptr<const AgentState> agentState();

  // The file was replaced: the next agentState() reads it.
  void markChanged() { changed_ = true; }
  bool changed() const { return changed_; }
  // A new snapshot was read and not yet taken (the heartbeat rebuilds its menus then).
  bool wasLoaded() const { return wasLoaded_; }
  void clearWasLoaded() { wasLoaded_ = false; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  double lockBound_;
  std::atomic<bool> changed_{true};
  bool wasLoaded_ = false;
  std::shared_ptr<const AgentState> cached_;
};

}  // namespace ha
