/*
 * Judges a single look without waiting itself; a start seen at exactly 4 s is not yet over.
 */
#include "pane/core/agent_job_wait.h"

namespace ha {

AgentWaitLook lookAtAgent(AgentJobAction action, bool agentRuns, double elapsed) {
  if (action == AgentJobAction::Load) {
    if (agentRuns) return {true, true, 0};
    return {elapsed > kAgentStartLimitSeconds, false, 0};
  }
  if (!agentRuns) return {true, true, kAgentStoppedPauseSeconds};
  return {elapsed > kAgentStopLimitSeconds, false, 0};
}

}  // namespace ha
