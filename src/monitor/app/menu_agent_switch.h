#pragma once
// The menu's start/stop item as the program makes it: the agent's settings through the
// helper tool, the switch (monitor/agent_switch.h) with the desktop's alerts and timers
// (agent_switch_hooks.h), and the thread the tool's runs go to.
//
// Qt's thread only.
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/agent_switch.h"
#include "pane/qt/off_thread_calls.h"

namespace ha {

class MenuAgentSwitch {
 public:
  struct Hooks {
    std::function<int32_t()> activeSessionCount;  // of the current snapshot
    std::function<void(const std::string& title)> setItemTitle;
    std::function<void()> progressChanged;  // inProgress() changed
    TextLookup text;
  };
  // `context`: the timers' owner.
  MenuAgentSwitch(Hooks hooks, QObject* context);

  void toggle() { switch_->toggleStartStop(); }
  std::optional<AgentJobAction> inProgress() const { return switch_->inProgress(); }
  // The monitor ends: nothing under way goes on.
  void abandon();

 private:
  std::unique_ptr<PaneSettingsStore> settings_;
  std::unique_ptr<MonitorAgentSwitch> switch_;
  OffThreadCalls toolCalls_;  // destroyed first: its runs use the settings' store
};

}  // namespace ha
