/*
 * Builds the helper tool's load or unload request for the agent's job file, and the label and path
 * that describe it in log lines. Request and path share one folder code, so they must change
 * together.
 */
#include "helper/agent_job_request.h"

#include "helper/agent_tool_tasks.h"
#include "helper/helper_request.h"

namespace ha {

namespace {
constexpr int kSystemLaunchDaemonsFolder = 3;
}

Value agentJobRequest(AgentJobAction action) {
  Value request = helperRequest(action == AgentJobAction::Load ? HelperTask::LoadJob : HelperTask::UnloadJob);
  request.set(kHelperFilenameKey, Value(kAgentJobFileName));
  request.set(kHelperFolderKey, Value(int32_t(kSystemLaunchDaemonsFolder)));
  request.set(kHelperOptionKeyDownKey, Value::boolean(false));
  return request;
}

const char* agentJobErrorString(AgentJobAction action) { return action == AgentJobAction::Load ? "load" : "unload"; }

std::string agentJobFilePath() {
  // The home can be empty because this code has a system folder.
  return launchFolderForCode(kSystemLaunchDaemonsFolder, std::string()) + "/" + kAgentJobFileName;
}

}  // namespace ha
