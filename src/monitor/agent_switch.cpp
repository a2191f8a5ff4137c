#include "monitor/agent_switch.h"

#include "pane/core/agent_start_rule.h"

#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "helper/agent_job_request.h"
#include "platform/bundle.h"

namespace ha {

namespace {

constexpr double kPollSeconds = 0.25;

}  // namespace

std::string activeSessionsMessage(int32_t sessions, const TextLookup& text) {
  if (sessions == 1) return text("ACTIVE_SESSION_MSG");
  return fillPlaceholders(text("ACTIVE_SESSIONS_MSG"), {std::to_string(sessions)});
}

MonitorAgentSwitch::MonitorAgentSwitch(SecureToolRunner& runner, PaneSettingsStore& store, Hooks hooks)
    : runner_(runner), store_(store), hooks_(std::move(hooks)) {}

std::string MonitorAgentSwitch::preferenceAgentName() {
  PreferenceRead read = store_.readPreference(prefkey::kAgentName);
  if (read.outcome != PreferenceRead::Outcome::Value || !read.value.isString()) return std::string();
  return read.value.stringValue();
}

bool MonitorAgentSwitch::okayToStartAgent() {
  return checkAgentStart(storedAgentStartSettings(store_), hooks_.portInUse).okay;
}

void MonitorAgentSwitch::runJobRequest(AgentJobAction action) {
  const Value request = agentJobRequest(action);
  std::optional<Value> reply = runner_.performCommandAuthenticated(request, true);
  if (!reply) return;  // no tool here at all: the client has beeped
  if (!wasAuthorized(*reply)) {
    hooks_.beep();
    logError("Action could not be performed because authentication failed\n");
  } else if (containsError(*reply)) {
    logError(
        "An error occurred during the execution of the tool while attempting to execute command, '%s', on path, "
        "'%s'.\nError dictionary = %s",
        agentJobErrorString(action), agentJobFilePath().c_str(), reply->describe().c_str());
    logError("[MonitorAgentSwitch] Command dictionary: '%s'", request.describe().c_str());
  }
}

AgentWait MonitorAgentSwitch::agentWait() const {
  return AgentWait{hooks_.agentRuns, [this] { hooks_.runLoopFor(kPollSeconds); }, hooks_.now, hooks_.pause};
}

bool MonitorAgentSwitch::startDaemon() {
  runJobRequest(AgentJobAction::Load);
  return waitForAgentStart(agentWait());
}

bool MonitorAgentSwitch::stopDaemon() {
  runJobRequest(AgentJobAction::Unload);
  return waitForAgentStop(agentWait());
}

void MonitorAgentSwitch::finishChange(bool running) {
  hooks_.setItemTitle(hooks_.text(running ? "STOP_AGENT" : "START_AGENT"));
  store_.setPreferenceAgentStatus(running);
  hooks_.announce(running);
}

void MonitorAgentSwitch::toggleStartStop() {
  // The polls run the loop, where the menu may be used again: one change at a time.
  if (busy_) return;
  busy_ = true;
  hooks_.authorize();
  if (hooks_.agentRuns()) {
    const int32_t sessions = hooks_.activeSessionCount();
    const bool goOn = sessions <= 0 || hooks_.confirm(hooks_.text("ACTIVE_SESSIONS_TITLE"),
                                                      activeSessionsMessage(sessions, hooks_.text),
                                                      hooks_.text("CONTINUE"), hooks_.text("CANCEL"));
    if (goOn) {
      if (stopDaemon() && !hooks_.agentRuns()) {
        finishChange(false);
      } else {
        hooks_.beep();
        logError("HalvoAgent could not be stopped!");
      }
    }
  } else if (!okayToStartAgent()) {
    hooks_.alert(hooks_.text("AGENT_NOT_CONFIGURED_TITLE"), hooks_.text("AGENT_NOT_CONFIGURED_MSG"));
  } else if (startDaemon()) {
    finishChange(true);
  } else {
    hooks_.beep();
    logError("HalvoAgent could not be started!");
  }
  hooks_.deauthorize();
  busy_ = false;
}

}  // namespace ha
