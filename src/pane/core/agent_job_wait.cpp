#include "pane/core/agent_job_wait.h"

namespace ha {

bool waitForAgentStart(const AgentWait& wait) {
  const double start = wait.now();
  for (;;) {
    wait.turnLoop();
    if (wait.agentRuns()) return true;
    if (wait.now() - start > kAgentStartLimitSeconds) return wait.agentRuns();
  }
}

bool waitForAgentStop(const AgentWait& wait) {
  const double start = wait.now();
  for (;;) {
    wait.turnLoop();
    if (!wait.agentRuns()) {
      wait.pause(kAgentStoppedPauseSeconds);
      return true;
    }
    if (wait.now() - start > kAgentStopLimitSeconds) return false;
  }
}

}  // namespace ha
