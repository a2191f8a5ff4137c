#include "monitor/agent_switch.h"

#include "base/console_log.h"
#include "platform/bundle.h"

namespace ha {

namespace {

constexpr double kPollSeconds = 0.25;

}  // namespace

std::string activeSessionsMessage(int32_t sessions, const TextLookup& text) {
  if (sessions == 1) return text("ACTIVE_SESSION_MSG");
  return fillPlaceholders(text("ACTIVE_SESSIONS_MSG"), {std::to_string(sessions)});
}

MonitorAgentSwitch::MonitorAgentSwitch(PaneSettingsStore& store, Hooks hooks)
    : store_(store),
      hooks_(std::move(hooks)),
      switch_(store, AgentSwitch::Hooks{hooks_.portInUse,
                                        [this](bool (*wait)(const AgentWait&)) { return wait(agentWait()); },
                                        nullptr}) {}

AgentWait MonitorAgentSwitch::agentWait() const {
  return AgentWait{hooks_.agentRuns, [this] { hooks_.runLoopFor(kPollSeconds); }, hooks_.now, hooks_.pause};
}

bool MonitorAgentSwitch::startDaemon() { return switch_.start(); }

bool MonitorAgentSwitch::stopDaemon() { return switch_.stop(); }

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
        hooks_.alert(hooks_.text("AGENT_STOP_FAILED_TITLE"), hooks_.text("AGENT_START_STOP_FAILED_MSG"));
      }
    }
  } else if (!okayToStartAgent()) {
    hooks_.alert(hooks_.text("AGENT_NOT_CONFIGURED_TITLE"), hooks_.text("AGENT_NOT_CONFIGURED_MSG"));
  } else if (startDaemon()) {
    finishChange(true);
  } else {
    hooks_.beep();
    logError("HalvoAgent could not be started!");
    hooks_.alert(hooks_.text("AGENT_START_FAILED_TITLE"), hooks_.text("AGENT_START_STOP_FAILED_MSG"));
  }
  hooks_.deauthorize();
  busy_ = false;
}

}  // namespace ha
