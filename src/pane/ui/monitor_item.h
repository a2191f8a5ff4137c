#pragma once
// The settings window's show-monitor check box: the monitor's login item (an autostart
// entry of the user's) and the monitor itself, started, or asked to quit.
//
// Qt's thread only.
#include <functional>
#include <string>

class QCheckBox;

namespace ha {

struct MonitorItemHooks {
  std::string monitorProgramPath;
  std::string autostartFolder;
  std::function<bool()> monitorRunning;
  std::function<bool(const std::string& path)> launchApplication;
  std::function<void()> postMonitorQuit;
  double monitorQuitLimitSeconds = 10;
  std::function<void()> refreshControlStates;
};

class MonitorItem {
 public:
  MonitorItem(MonitorItemHooks hooks, QCheckBox* checkbox);

  // Whether a login item starts the monitor at this path.
  bool loginWindowEntryExistsFor(const std::string& path) const;
  bool listed() const { return loginWindowEntryExistsFor(hooks_.monitorProgramPath); }
  void showMonitorInMenuBarCheckboxClicked();

 private:
  MonitorItemHooks hooks_;
  QCheckBox* checkbox_;
};

}  // namespace ha
