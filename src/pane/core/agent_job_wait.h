#pragma once
// After a start or stop request through the helper tool, the settings window and the
// monitor wait alike for the agent's process to follow: a start up to 4 s; a stop up to
// 2 s, then 1 s more once the process is gone (the service manager settles). The caller's
// loop keeps turning meanwhile, in slices the caller chooses.
#include <functional>

namespace ha {

inline constexpr double kAgentStartLimitSeconds = 4;
inline constexpr double kAgentStopLimitSeconds = 2;
inline constexpr double kAgentStoppedPauseSeconds = 1;

struct AgentWait {
  std::function<bool()> agentRuns;  // the process list's answer
  std::function<void()> turnLoop;   // one slice of the caller's loop
  std::function<double()> now;      // monotonic seconds
  std::function<void(double seconds)> pause;
};

// Whether the agent runs at the end.
bool waitForAgentStart(const AgentWait& wait);
// Whether the agent is gone (then after the pause).
bool waitForAgentStop(const AgentWait& wait);

}  // namespace ha
