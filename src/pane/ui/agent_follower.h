#pragma once
// The settings window's switch following the agent when the window did not move it: the
// notifications of the agent and the monitor, the status file's changes (watched here, see
// agent_status_watch.h), the process list on the window's tick, and the port the running
// agent published.
//
// Qt's thread only.
#include <QObject>
#include <QTimer>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/distributed_notifications.h"

namespace ha {

class AgentStatusWatch;
class AgentSwitchLook;

struct AgentFollowerHooks {
  std::function<bool()> isDaemonRunning;
  uid_t ownUid = uid_t(-1);  // the monitor's notifications: root's or this user's
  std::string statusFilePath;
  std::string portFilePath;
  std::function<bool()> switching;  // a start, a stop or a sheet is under way: nothing is followed
  std::function<void(const std::string& errorString)> agentDied;  // the agent's failed start
  std::function<void()> refreshControlStates;
  std::function<void()> statusFileChanged;  // besides the switch, for the window's summary
};

class AgentFollower : public QObject {
 public:
  // While the status file says the agent stopped and its process is still there, the
  // process list is asked again this often, at most kAgentStopLimitSeconds long.
  static constexpr int kFollowStopMilliseconds = 100;

  AgentFollower(AgentFollowerHooks hooks, AgentSwitchLook& look);
  ~AgentFollower() override;

  // The window's tick: the status folder watched again if it came back, the process list.
  void tick();

  // A notification of the system: the agent's failed start (root only), a start or stop
  // by the monitor (root or our own user); others are ignored.
  void distributedNotification(const std::string& name, const NotificationInfo& info, uid_t sender);
  void agentStateChanged(bool running);
  // The switch follows the process list, unless a start, a stop or a sheet is under way.
  void followAgentProcess();
  // The status file was created, replaced or removed.
  void statusFileChanged();
  uint16_t daemonPublishedPortNumber() const;

 private:
  AgentFollowerHooks hooks_;
  AgentSwitchLook& look_;
  std::unique_ptr<AgentStatusWatch> statusWatch_;  // none without a status file
  // Following an agent on its way out.
  QTimer followStop_;
  int followStopTicks_ = 0;
};

}  // namespace ha
