#pragma once
// The settings window's show-monitor check box: the monitor's login item (an autostart
// entry of the user's) and the monitor itself, started, or asked to quit: the request is
// posted, then again every 100 ms on a timer while the monitor runs, up to the limit; the
// click does not wait for it.
//
// Qt's thread only.
#include <chrono>
#include <functional>
#include <string>

#include "pane/core/continuations.h"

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

  // The monitor is being asked to quit.
  bool askingToQuit() const { return askingToQuit_; }

 private:
  static constexpr int kAskAgainMilliseconds = 100;
  void askToQuit(std::chrono::steady_clock::time_point since);

  MonitorItemHooks hooks_;
  QCheckBox* checkbox_;
  bool askingToQuit_ = false;
  Continuations continuations_;  // the asks still to come call nothing once this has gone
};

}  // namespace ha
