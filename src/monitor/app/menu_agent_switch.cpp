#include "monitor/app/menu_agent_switch.h"

#include <QApplication>

#include "monitor/app/agent_switch_hooks.h"
#include "pane/core/secure_tool_interface.h"
#include "pane/qt/qt_run_loop_bridge.h"

namespace ha {

MenuAgentSwitch::MenuAgentSwitch(Hooks hooks, QObject* context) {
  // The helper tool's authorization, made on this thread before any run elsewhere.
  HSASecureToolInterface& tool = HSASecureToolInterface::sharedInstance();
  tool.createAuthView();
  PaneSettingsStore::Options options;
  // The store beeps from the thread of the tool's runs.
  options.beep = [] { postToQtThread([] { QApplication::beep(); }); };
  options.description = "MonitorDaemon";
  settings_ = std::make_unique<PaneSettingsStore>(tool, std::move(options));
  MonitorAgentSwitch::Hooks switchHooks = qtAgentSwitchHooks(toolCalls_, context);
  switchHooks.activeSessionCount = std::move(hooks.activeSessionCount);
  switchHooks.setItemTitle = std::move(hooks.setItemTitle);
  switchHooks.progressChanged = std::move(hooks.progressChanged);
  switchHooks.text = std::move(hooks.text);
  switch_ = std::make_unique<MonitorAgentSwitch>(*settings_, std::move(switchHooks));
}

void MenuAgentSwitch::abandon() {
  switch_->abandon();
  toolCalls_.abandon();
}

}  // namespace ha
