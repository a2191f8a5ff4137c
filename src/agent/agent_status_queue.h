#pragma once
// The agent's status sink and the one queue its calls run on: the status files are written
// off the agent lock, in the order the events happened. The sink reads the agent's state
// through the source it was attached with, so the queue is emptied and the sink let go
// before the agent's parts go (the agent resets its queue first).
#include <functional>
#include <memory>

#include "agent/agent_status_sink.h"
#include "base/operation_queue.h"

namespace ha {

class AgentStatusQueue {
 public:
  // A null sink records nothing.
  explicit AgentStatusQueue(std::unique_ptr<AgentStatusSink> sink);
  // Waits for the queued calls, then lets the sink go.
  ~AgentStatusQueue();
  AgentStatusQueue(const AgentStatusQueue&) = delete;
  AgentStatusQueue& operator=(const AgentStatusQueue&) = delete;

  // For the calls made in place: attach and loadRecentLists before start-up, and the
  // running summary that "gInf" answers.
  AgentStatusSink& sink() { return *sink_; }
  // Runs a sink call on the queue, in order; any thread, any lock held.
  void post(std::function<void(AgentStatusSink&)> call);
  // Queues a write of the running summary; `listening` false: the not-running form.
  void writeRunningSummary(bool listening);
  // Returns once the queue is empty. On the main loop's thread the loop keeps turning
  // meanwhile (a queued call may wait for it).
  void drain();

 private:
  std::unique_ptr<AgentStatusSink> sink_;
  OperationQueue queue_{1};
};

}  // namespace ha
