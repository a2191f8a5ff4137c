#pragma once
// The tray icons to cycle through, one step a heartbeat. Each tag is queued at most once;
// the two that tell the agent's state apart (running/stopped, and the same with an update
// available) are never queued together: adding one replaces its partner in place.
#include <cstdint>
#include <vector>

namespace ha {

enum StatusIconTag : int32_t {
  kIconAgentRunning = 1,
  kIconAgentStopped = 2,
  kIconConnections = 3,
  kIconUpdateAgentRunning = 4,
  kIconUpdateAgentStopped = 5,
  kIconNewErrors = 6,
};

class StatusIconQueue {
 public:
  // Tags outside 1 to 6 are ignored by add and remove.
  void add(int32_t tag);
  void remove(int32_t tag);
  bool contains(int32_t tag) const;
  const std::vector<int32_t>& tags() const { return tags_; }

  // The next tag to show (the first after the end); 0 while the queue is empty.
  int32_t advance();

 private:
  std::vector<int32_t> tags_;
  size_t shown_ = 0;
};

}  // namespace ha
