#pragma once
// The agent's helper tool: its command procedure and the tasks it performs as root.
//   1, 2  load, unload a job file of a launch folder
//   3, 4  start, stop a job by its label
//   5, 6  read, write one preference value
#include <optional>
#include <string>

#include "base/value.h"
#include "helper/helper_tool.h"

namespace ha {

// The job file of the agent, in launch folder 3.
inline constexpr const char* kAgentJobFileName = "com.velltechnologies.HalvoAgentRemote.plist";
// The subfolder of a home folder for launch folder codes without a folder of their own.
inline constexpr const char* kUserLaunchAgentsSubfolder = "/.config/halvoagent/LaunchAgents";

// The launch folder of a folder code; `home` serves codes without a system folder.
std::string launchFolderForCode(int64_t code, const std::string& home);

// Tasks 1 to 4, as root: "Task was successful" or the error marker. `home` is the caller's.
std::string performJobTask(const Value& request, const std::string& home);
// Tasks 5 to 7, as root: the reply dictionary.
Value performPreferenceTask(const Value& request);

// Validates, asks for the right, performs the task as root and builds the reply.
int PerformCommand(const HelperAuthorization& auth, const Value& request, std::optional<Value>& reply);

}  // namespace ha
