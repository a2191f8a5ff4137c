#include "pane/core/agent_switch.h"


namespace ha {

AgentSwitch::AgentSwitch(PaneSettingsStore& store, Hooks hooks) : store_(store), hooks_(std::move(hooks)) {}

AgentStartCheck AgentSwitch::check(const AgentStartSettings& settings) const {
  return checkAgentStart(settings, hooks_.portInUse);
}

bool AgentSwitch::okayToStartWithStoredSettings() { return check(storedAgentStartSettings(store_)).okay; }

void AgentSwitch::runJob(AgentJobAction action) {
  // The store beeps at a refusal and logs an error; the caller says what the user reads.
  const HelperReply reply = store_.prepareAndRunAuthenticatedCommand(
      agentJobRequest(action), agentJobErrorString(action), agentJobFilePath(), /*alertOnError=*/false);
  if (reply.outcome == HelperReply::Outcome::ToolError && hooks_.jobFailed) hooks_.jobFailed(action, reply.reason);
}

bool AgentSwitch::start() {
  runJob(AgentJobAction::Load);
  return hooks_.waitFor(&waitForAgentStart);
}

bool AgentSwitch::stop() {
  runJob(AgentJobAction::Unload);
  return hooks_.waitFor(&waitForAgentStop);
}

}  // namespace ha
