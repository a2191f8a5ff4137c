#include "pane/core/agent_job_wait.h"

namespace ha {

namespace {

bool waitForAgent(AgentJobAction action, const AgentWait& wait) {
  const double start = wait.now();
  for (;;) {
    wait.turnLoop();
    const AgentWaitLook look = lookAtAgent(action, wait.agentRuns(), wait.now() - start);
    if (!look.over) continue;
    if (look.pauseSeconds > 0) wait.pause(look.pauseSeconds);
    return look.reached;
  }
}

}  // namespace

AgentWaitLook lookAtAgent(AgentJobAction action, bool agentRuns, double elapsed) {
  if (action == AgentJobAction::Load) {
    if (agentRuns) return {true, true, 0};
    return {elapsed > kAgentStartLimitSeconds, false, 0};
  }
  if (!agentRuns) return {true, true, kAgentStoppedPauseSeconds};
  return {elapsed > kAgentStopLimitSeconds, false, 0};
}

bool waitForAgentStart(const AgentWait& wait) { return waitForAgent(AgentJobAction::Load, wait); }

bool waitForAgentStop(const AgentWait& wait) { return waitForAgent(AgentJobAction::Unload, wait); }

}  // namespace ha
