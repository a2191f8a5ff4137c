#pragma once
// After a start or stop request through the helper tool, the settings window and the
// monitor wait alike for the agent's process to follow: a start up to 4 s; a stop up to
// 2 s, then 1 s more once the process is gone (the service manager settles). One rule
// judges each look at the process list; the shared switch (agent_switch.h) looks on the
// caller's timer.
#include "helper/agent_job_request.h"

namespace ha {

inline constexpr double kAgentStartLimitSeconds = 4;
inline constexpr double kAgentStopLimitSeconds = 2;
inline constexpr double kAgentStoppedPauseSeconds = 1;

// What one look at the process list, `elapsed` seconds after the request, says.
struct AgentWaitLook {
  bool over = false;        // the wait has ended
  bool reached = false;     // the agent runs (a start), is gone (a stop)
  double pauseSeconds = 0;  // to wait still before answering
};
AgentWaitLook lookAtAgent(AgentJobAction action, bool agentRuns, double elapsed);

}  // namespace ha
