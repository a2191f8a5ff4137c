#pragma once
// The requests that start and stop the agent through the helper tool (tasks 1 and 2 on the
// agent's job file in launch folder 3), shared by the settings application and the monitor.
#include <string>

#include "base/value.h"

namespace ha {

enum class AgentJobAction { Load, Unload };

// The label of the agent's job file, which names its service ("<label>.service" under
// systemd) in what users are told to type.
inline constexpr const char* kAgentJobLabel = "com.velltechnologies.halvoagent";

// {"task": 1 or 2, "filename": the agent's job file, "folder": 3, "optionKeyDown": NO}.
Value agentJobRequest(AgentJobAction action);
// The label of the request in the tool's error log lines: "load" or "unload".
const char* agentJobErrorString(AgentJobAction action);
// The job file the request names, for the same log lines.
std::string agentJobFilePath();

}  // namespace ha
