/*
 * Runs one toggle as a chain of continuations: authorize, look whether the agent runs, then either
 * ask and stop it or check the settings and start it, and finally record, announce and
 * deauthorize. busy_ covers the whole chain, inProgress_ only the job itself. Each outcome has to
 * reach end(), since nothing else clears busy_ and later toggles would be ignored. The follow-up
 * steps go through continuations_.guard, which lets abandon() drop them.
 */
#include "monitor/agent_switch.h"

#include <memory>

#include "base/console_log.h"
#include "platform/bundle.h"

namespace ha {

namespace {

constexpr double kPollSeconds = 0.25;

AgentSwitch::Hooks sharedSwitchHooks(const MonitorAgentSwitch::Hooks& hooks) {
  AgentSwitch::Hooks shared;
  shared.portInUse = hooks.portInUse;
  shared.offThread = hooks.offThread;
  shared.agentRuns = hooks.agentRuns;
  shared.now = hooks.now;
  shared.after = hooks.after;
  shared.pollSeconds = kPollSeconds;
  return shared;
}

}  // namespace

std::string activeSessionsMessage(int32_t sessions, const TextLookup& text) {
  // One session has a text of its own, used as it stands; other counts are filled in, so 3 puts
  // "3" in the plural text.
  if (sessions == 1) return text("ACTIVE_SESSION_MSG");
  return fillPlaceholders(text("ACTIVE_SESSIONS_MSG"), {std::to_string(sessions)});
}

// switch_ is built from the member hooks_, as the parameter has been moved from by then. This
// relies on hooks_ being declared before switch_.
MonitorAgentSwitch::MonitorAgentSwitch(PaneSettingsStore& store, Hooks hooks)
    : store_(store), hooks_(std::move(hooks)), switch_(store, sharedSwitchHooks(hooks_)) {}

void MonitorAgentSwitch::toggleStartStop() {
  if (busy_) return;
  busy_ = true;
  hooks_.offThread(hooks_.authorize, continuations_.guard([this] { afterAuthorize(); }));
}

void MonitorAgentSwitch::afterAuthorize() {
  // Asked after authorizing, which can take a while, so the direction follows the state at this
  // moment and not at the click.
  if (!hooks_.agentRuns()) return startIfConfigured();
  const int32_t sessions = hooks_.activeSessionCount();
  if (sessions <= 0) return stopAgent();
  hooks_.confirm(hooks_.text("ACTIVE_SESSIONS_TITLE"), activeSessionsMessage(sessions, hooks_.text),
                 hooks_.text("CONTINUE"), hooks_.text("CANCEL"), continuations_.guard([this](bool goOn) {
                   if (goOn)
                     stopAgent();
                   else
                     end();
                 }));
}

void MonitorAgentSwitch::startIfConfigured() {
  // Shared, because the worker writes it after this function has returned; the continuation reads
  // it once the work is done.
  auto okay = std::make_shared<bool>(false);
  hooks_.offThread([this, okay] { *okay = okayToStartAgent(); }, continuations_.guard([this, okay] {
                     if (!*okay)
                       return hooks_.alert(hooks_.text("AGENT_NOT_CONFIGURED_TITLE"),
                                           hooks_.text("AGENT_NOT_CONFIGURED_MSG"),
                                           continuations_.guard([this] { end(); }));
                     // Set only after the settings passed, so a refused start never shows as under
                     // way.
                     setInProgress(AgentJobAction::Load);
                     switch_.start(continuations_.guard([this](bool running) {
                       setInProgress(std::nullopt);
                       if (running)
                         finishChange(true);
                       else
                         failed(AgentJobAction::Load);
                     }));
                   }));
}

void MonitorAgentSwitch::stopAgent() {
  setInProgress(AgentJobAction::Unload);
  switch_.stop(continuations_.guard([this](bool gone) {
    setInProgress(std::nullopt);
    // Both must agree: a job reported gone while the agent's process still exists counts as a
    // failed stop.
    if (gone && !hooks_.agentRuns())
      finishChange(false);
    else
      failed(AgentJobAction::Unload);
  }));
}

void MonitorAgentSwitch::setInProgress(std::optional<AgentJobAction> action) {
  // Stored before the hook runs, so a menu asking inProgress() from it sees the new value.
  inProgress_ = action;
  if (hooks_.progressChanged) hooks_.progressChanged();
}

void MonitorAgentSwitch::finishChange(bool running) {
  // The title names the next action, so a running agent shows the stop text.
  hooks_.setItemTitle(hooks_.text(running ? "STOP_AGENT" : "START_AGENT"));
  hooks_.offThread([this, running] { store_.setPreferenceAgentStatus(running); },
                   continuations_.guard([this, running] {
                     // Comes after the state is recorded, so a listener that reads the setting on
                     // the notification finds it written.
                     hooks_.announce(running);
                     end();
                   }));
}

void MonitorAgentSwitch::failed(AgentJobAction action) {
  const bool start = action == AgentJobAction::Load;
  hooks_.beep();
  logError(start ? "HalvoAgent could not be started!" : "HalvoAgent could not be stopped!");
  hooks_.alert(hooks_.text(start ? "AGENT_START_FAILED_TITLE" : "AGENT_STOP_FAILED_TITLE"),
               hooks_.text("AGENT_START_STOP_FAILED_MSG"), continuations_.guard([this] { end(); }));
}

void MonitorAgentSwitch::end() {
  // busy_ falls only after deauthorizing is done, so the next toggle's authorize cannot overlap
  // it.
  hooks_.offThread(hooks_.deauthorize, continuations_.guard([this] { busy_ = false; }));
}

// Resets inProgress_ directly, without calling progressChanged. A toggle cut off here leaves busy_
// set, so no new one starts afterwards.
void MonitorAgentSwitch::abandon() {
  continuations_.dropAll();
  switch_.abandon();
  inProgress_.reset();
}

}  // namespace ha
