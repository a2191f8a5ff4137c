#pragma once
// The agent's status sink over its files in the shared support folder: the status file
// with the running summary, the recent-sessions and recent-errors lists, and the monitor's
// flush request. Made before the agent; attach() hands it the folder and the agent's
// state. Until then every call does nothing.
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_status_sink.h"
#include "agent/status_files.h"
#include "platform/distributed_notifications.h"

namespace ha {

class Bundle;
class RunLoop;

class AgentStatusFilesSink : public AgentStatusSink {
 public:
  // Flush requests are observed on `loop` (the main loop in the agent); a null loop
  // observes none.
  AgentStatusFilesSink(Bundle& bundle, RunLoop* loop, StatusClock clock = StatusClock::real());
  // Stops observing and waits for the queued write.
  ~AgentStatusFilesSink() override;

  // Puts the placeholder status file in place when there is none, and starts observing
  // the flush notification.
  void attach(AgentStatusSource source) override;
  void loadRecentLists() override;
  void recordRecentError(RecentError error, const std::vector<std::string>& arguments) override;
  void writeRunningSummary(bool listening) override;
  void sessionEvent() override;
  void recordEndedSession(const Value& record, const std::string& guid) override;
  bool flushConnectionInfo() override;
  Value runningSummary(uint64_t omitFlags) override;

  // The files themselves; null before attach().
  AgentStatusFiles* files() { return files_.get(); }

 private:
  Bundle& bundle_;
  RunLoop* loop_;
  StatusClock clock_;
  std::unique_ptr<AgentStatusFiles> files_;
  DistributedNotificationCenter::ObserverId flushObserver_ = 0;
};

}  // namespace ha
