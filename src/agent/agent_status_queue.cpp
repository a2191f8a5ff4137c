/*
 * Runs the sink's calls one after another on a queue, so that callers do not wait for the files to
 * be written.
 */
#include "agent/agent_status_queue.h"

#include "platform/run_loop.h"

namespace ha {

AgentStatusQueue::AgentStatusQueue(std::unique_ptr<AgentStatusSink> sink)
    : sink_(sink ? std::move(sink) : std::make_unique<AgentStatusSink>()) {}

AgentStatusQueue::~AgentStatusQueue() { queue_.waitAll(); }

void AgentStatusQueue::post(std::function<void(AgentStatusSink&)> call) {
  queue_.add([this, call = std::move(call)] { call(*sink_); });
}

void AgentStatusQueue::writeRunningSummary(bool listening) {
  queue_.add([this, listening] { sink_->writeRunningSummary(listening); });
}

void AgentStatusQueue::drain() {
  RunLoop& loop = RunLoop::main();
  // Calls added during the wait are waited for too, since the count is read again after each turn.
  while (queue_.operationCount() > 0) {
    if (loop.isCurrentThread()) {
      loop.runFor(0.1);
    } else {
      queue_.waitAll();
    }
  }
}

}  // namespace ha
