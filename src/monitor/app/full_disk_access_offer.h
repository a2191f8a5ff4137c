#pragma once
// The monitor's offer of full disk access: a running agent without it is told of once per
// run, by a desktop notification a few seconds after it is seen; the notification's action
// opens the assistant a second later, whose third step waits for the agent's fresh answer.
// The desktop notifications go through here, the errors' too.
//
// Qt's thread only.
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "monitor/agent_state.h"
#include "monitor/app/desktop_notifications.h"
#include "monitor/app/full_disk_access_assistant.h"
#include "monitor/full_disk_access_assistant_model.h"
#include "monitor/monitor_preferences.h"

namespace ha {

class FullDiskAccessOffer {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const AgentState>()> agentState;  // the status file's
    std::function<std::string(const std::string& key)> text;
    MonitorPreferences* preferences = nullptr;
    QObject* context = nullptr;  // the timers' owner
  };
  explicit FullDiskAccessOffer(Hooks hooks);

  // The heartbeat: whether the agent runs, and whether a new status was read.
  void heartbeat(bool running, bool statusLoaded);
  DesktopNotifications& notifications() { return notifications_; }

 private:
  FullDiskAccessOfferInputs inputs(const AgentState* snapshot);
  void presentNotificationIfNecessary();
  void presentAssistantIfNecessary();
  // Asks the agent for a fresh status until one arrives (at most about five seconds), then
  // tells `granted` whether it has full disk access.
  void confirm(std::function<void(bool granted)> granted);

  Hooks hooks_;
  // The assistant opens a second after the notification's action was chosen.
  DesktopNotifications notifications_;
  bool presentedNotification_ = false;  // for this run of the agent
  bool checkScheduled_ = false;
  std::unique_ptr<FullDiskAccessAssistant> assistant_;
};

}  // namespace ha
