/*
 * Keeps the shown switch in line with the agent. The tick and the status file's changes lead to a
 * look at the process list, while a state notification is taken at its word. When the status file
 * stops saying that the agent runs but the switch still shows it running, a timer repeats the look
 * until the switch shows it gone or a limit passes.
 */
#include "pane/ui/agent_follower.h"

#include <fcntl.h>

#include <cstdlib>
#include <optional>

#include "pane/core/agent_job_wait.h"
#include "pane/ui/agent_status_watch.h"
#include "pane/ui/agent_switch_look.h"
#include "platform/file_utilities.h"
#include "platform/status_file_io.h"

namespace ha {

AgentFollower::AgentFollower(AgentFollowerHooks hooks, AgentSwitchLook& look) : hooks_(std::move(hooks)), look_(look) {
  QObject::connect(&followStop_, &QTimer::timeout, this, [this] {
    followAgentProcess();
    // The increment counts this tick first: at 100 ms a tick, a limit of 5 seconds would be passed
    // on tick 51.
    if (!look_.agentStatus() || ++followStopTicks_ * kFollowStopMilliseconds > kAgentStopLimitSeconds * 1000)
      followStop_.stop();
  });
  if (!hooks_.statusFilePath.empty())
    statusWatch_ = std::make_unique<AgentStatusWatch>(hooks_.statusFilePath, [this] {
      statusFileChanged();
      if (hooks_.statusFileChanged) hooks_.statusFileChanged();
    });
}

// Defined here, where AgentStatusWatch is complete, as unique_ptr needs to delete it.
AgentFollower::~AgentFollower() = default;

void AgentFollower::tick() {
  if (statusWatch_) statusWatch_->rearm();
  followAgentProcess();
}

void AgentFollower::distributedNotification(const std::string& name, const NotificationInfo& info, uid_t sender) {
  auto entry = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  // An unset ownUid is uid_t(-1), so without the last test of the state branch a sender of
  // uid_t(-1) would match it.
  if (name == kNotificationAbnormalExit && sender == 0) {
    hooks_.agentDied(entry("errorString"));
  } else if (name == kNotificationStateChanged && (sender == 0 || sender == hooks_.ownUid) &&
             sender != uid_t(-1)) {
    agentStateChanged(entry("state") == "1");
  }
}

void AgentFollower::agentStateChanged(bool running) {
  look_.setAgentStatus(running);
  hooks_.refreshControlStates();
}

void AgentFollower::followAgentProcess() {
  if (hooks_.switching()) return;
  const bool running = hooks_.isDaemonRunning();
  if (running != look_.agentStatus()) agentStateChanged(running);
}

void AgentFollower::statusFileChanged() {
  followAgentProcess();
  // The agent writes "not running" on its way out, while its process is still there.
  std::optional<Value> status = readStatusPropertyList(hooks_.statusFilePath);
  const Value* running = status && status->isDictionary() ? status->find("runstat") : nullptr;
  // No status dictionary, or one without runstat, counts as not running.
  if (look_.agentStatus() && (!running || !running->boolValue())) {
    followStopTicks_ = 0;
    followStop_.start(kFollowStopMilliseconds);
  }
}

// Zero means no port: the file gave no text, or its text does not start with a number.
uint16_t AgentFollower::daemonPublishedPortNumber() const {
  std::string why;
  std::optional<std::string> text = readSmallRegularFile(AT_FDCWD, hooks_.portFilePath.c_str(), 64, &why);
  if (!text) return 0;
  return uint16_t(std::strtol(text->c_str(), nullptr, 10));
}

}  // namespace ha
