/*
 * Carries out an agent start or stop as a chain of callbacks: the job request runs through the
 * offThread hook, then timed looks at the process list repeat until lookAtAgent calls the wait
 * over, and the last step hands the result to the caller's `done`. Every step that comes back to
 * the caller is wrapped by `continuations_`, so abandon() cuts the chain at whichever step is
 * pending.
 */
#include "pane/core/agent_switch.h"

#include <memory>

namespace ha {

AgentSwitch::AgentSwitch(PaneSettingsStore& store, Hooks hooks) : store_(store), hooks_(std::move(hooks)) {}

AgentStartCheck AgentSwitch::check(const AgentStartSettings& settings) const {
  return checkAgentStart(settings, hooks_.portInUse);
}

bool AgentSwitch::okayToStartWithStoredSettings() { return check(storedAgentStartSettings(store_)).okay; }

void AgentSwitch::runJob(AgentJobAction action, std::function<void()> done) {
  // The transport touches nothing of the store's but the tool, so it may run off this
  // thread; the store beeps at a refusal and logs an error, the caller says what the user
  // reads.
  auto reply = std::make_shared<HelperReply>();
  hooks_.offThread(
      [this, action, reply] {
        *reply = store_.prepareAndRunAuthenticatedCommand(agentJobRequest(action), agentJobErrorString(action),
                                                          agentJobFilePath(), /*alertOnError=*/false);
      },
      continuations_.guard([this, action, reply, done = std::move(done)] {
        if (reply->outcome == HelperReply::Outcome::ToolError && hooks_.jobFailed)
          hooks_.jobFailed(action, reply->reason);
        // Runs after a failed tool run too: the process list, not the tool's reply, decides what
        // the caller is told.
        done();
      }));
}

void AgentSwitch::lookAgain(AgentJobAction action, double since, std::function<void(bool)> done) {
  hooks_.after(hooks_.pollSeconds, continuations_.guard([this, action, since, done = std::move(done)]() mutable {
    const AgentWaitLook look = lookAtAgent(action, hooks_.agentRuns(), hooks_.now() - since);
    // `since` is handed on unchanged, so the elapsed time grows over all looks: polled every 0.25
    // s, the fourth look sees about 1 s.
    if (!look.over) return lookAgain(action, since, std::move(done));
    if (look.pauseSeconds > 0)
      hooks_.after(look.pauseSeconds, continuations_.guard([done, reached = look.reached] { done(reached); }));
    else
      done(look.reached);
  }));
}

void AgentSwitch::start(std::function<void(bool)> done) {
  runJob(AgentJobAction::Load,
         [this, done = std::move(done)]() mutable { lookAgain(AgentJobAction::Load, hooks_.now(), std::move(done)); });
}

void AgentSwitch::stop(std::function<void(bool)> done) {
  runJob(AgentJobAction::Unload,
         [this, done = std::move(done)]() mutable { lookAgain(AgentJobAction::Unload, hooks_.now(), std::move(done)); });
}

}  // namespace ha
