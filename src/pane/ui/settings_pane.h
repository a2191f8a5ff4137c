#pragma once
// ComVelltechnologiesPreferenceHalvosync: the settings window "HalvoAgent". Three tabs
// (Settings, Advanced, About); while locked, Settings and Advanced show the settings
// read-only (what this user can read of them without the helper tool) and the padlock says
// how to change them. The window holds the lock, the tabs and the control states (the
// rules of pane_control_states.h over the lock, the agent's state and the settings that
// depend on each other); each feature is an object of its own that the window makes and
// wires: the lock (window_lock.h), the control states (window_control_states.h), closing
// (window_closing.h), the switch (agent_switch_panel.h), the typed fields (typed_fields.h),
// the controls that store at once (setting_actions.h), the values shown
// (settings_values.h), the monitor's login item (monitor_item.h), the lists
// (list_editors.h), the WAN tests (wan_test_buttons.h), the sheets (window_sheets.h) and
// the About tab (about_tab.h). None of them turns Qt's loop from inside a call, nor waits
// for the helper tool: waits and sheets end in continuations, and every tool run (the
// settings' reads and writes, settings_io.h, and the switch's jobs) goes, in the order
// asked, to the window's one thread of tool runs.
//
// Main thread (Qt's) only.
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pane/core/agent_switch.h"
#include "pane/core/pane_control_states.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/status_summary.h"
#include "pane/ui/about_tab.h"
#include "pane/ui/agent_switch_panel.h"
#include "pane/ui/list_editors.h"
#include "pane/ui/monitor_item.h"
#include "pane/ui/setting_actions.h"
#include "pane/ui/settings_io.h"
#include "pane/ui/settings_values.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/settings_window_layout.h"
#include "pane/ui/typed_fields.h"
#include "pane/ui/volumes_table_view.h"
#include "pane/ui/wan_test_buttons.h"
#include "pane/ui/window_closing.h"
#include "pane/ui/window_control_states.h"
#include "pane/ui/window_lock.h"
#include "pane/ui/window_sheets.h"
#include "platform/distributed_notifications.h"

class VLNPortMapper;

namespace ha {

class Bundle;
class KXSliderControl;
class VLNVersionChecker;
class RunLoop;
class VLDDNSUpdater;

struct SettingsPaneEnvironment {
  PaneSettingsStore* store = nullptr;
  PaneLock* lock = nullptr;
  Bundle* bundle = nullptr;  // strings, images, help
  std::function<bool()> isDaemonRunning;
  std::function<bool(int32_t)> portInUse;
  std::string statusFilePath;
  std::string monitorProgramPath;
  std::string autostartFolder;
  // Posts "Preferences Changed" with the settings domain as its object.
  std::function<void()> postPreferencesChanged;
  // The update check; none: the button does nothing.
  VLNVersionChecker* updateChecker = nullptr;
  RunLoop* updateLoop = nullptr;
  // Opens a help page (a file URL); false when it could not.
  std::function<bool(const std::string& url)> openURL;
  // Seconds since 2001 now (the last-checked date).
  std::function<double()> now;
  // The settings domain read without the helper tool, when this user may read its file (root,
  // or a file made readable); nothing where only root may: the locked window then shows what
  // it knows without them.
  std::function<std::optional<Value::Dictionary>()> readSettingsWithoutUnlock;
  // How often the lock asks again, without interaction, whether it may stay open.
  int lockStatusMilliseconds = 60000;
  // The About tab's tick, which also checks the process list.
  int statusTimerMilliseconds = 1000;

  // Starting and stopping the agent: the notifications' trusted sender besides root, the
  // agent's port file, the system beep.
  uid_t ownUid = uid_t(-1);
  std::string portFilePath;
  std::function<void()> beep;
  // The show-monitor check box: whether the monitor runs, starting it, asking it to quit
  // (posted again while it runs, up to the limit).
  std::function<bool()> monitorRunning;
  std::function<bool(const std::string& path)> launchApplication;
  std::function<void()> postMonitorQuit;
  double monitorQuitLimitSeconds = 10;
  // The router test: the port-mapper facade and the run loop it was made with (its
  // observers are called there; the window takes them to Qt's thread).
  VLNPortMapper* portMapper = nullptr;
  RunLoop* portMapperLoop = nullptr;
  // The dynamic-DNS test: the updater of a service tag on the given loop (a worker's);
  // nothing for a tag without one.
  std::function<std::unique_ptr<VLDDNSUpdater>(uint16_t tag, RunLoop& loop)> makeDDNSUpdater;
};

// What this machine answers: the process list, the port test, the status file, the monitor's
// login item, the desktop's URL opener. The caller adds the store, the lock and the bundle.
SettingsPaneEnvironment systemSettingsPaneEnvironment(const std::string& home);

class ComVelltechnologiesPreferenceHalvosync : public QWidget {
 public:
  explicit ComVelltechnologiesPreferenceHalvosync(SettingsPaneEnvironment environment);
  ~ComVelltechnologiesPreferenceHalvosync() override;

  // Reads the settings off Qt's thread; the controls show them when the read comes back, and
  // stay read-only until then.
  void refreshControlValues();
  // Reads or writes of the settings are on their way.
  bool settingsBusy() const { return io_->busy(); }
  // The last refresh's read has not been shown yet.
  bool readingSettings() const { return readingSettings_; }
  void refreshControlStates() { states_->refresh(); }
  void showAlertWithTitle(const std::string& titleKey, const std::string& messageKey);
  void doHelp(int tag);

  // The window's objects, one per feature.
  AgentSwitchPanel& agentSwitch() { return *agent_; }
  TypedFields& fields() { return *fields_; }
  SettingActions& actions() { return *actions_; }
  MonitorItem& monitorItem() { return *monitor_; }
  ListEditors& lists() { return *lists_; }
  WanTestButtons& wanTests() { return *wanTests_; }
  AboutTab& about() { return *about_; }

  // For tests and the program.
  QString currentTab() const;
  bool alertInProgress() const;
  QMessageBox* openSheet() const;
  KXSliderControl* slider() const { return parts_.slider; }
  std::string text(const char* key) const;

 protected:
  // Shown, and closed (deferred while a sheet is open or the switch is busy).
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  AboutTab* makeAboutTab();
  void makeFeatures();
  void connectWindow();

  SettingsPaneEnvironment env_;
  std::unique_ptr<OffThreadCalls> toolCalls_;  // let go first: see the destructor
  std::unique_ptr<SettingsIO> io_;
  uint64_t refreshes_ = 0;  // the last refresh asked for: only its read is shown
  bool readingSettings_ = false;  // its read is on its way: the controls stay read-only
  SettingsWindowParts parts_;
  SettingsWidgets w_;
  AboutTab* about_ = nullptr;
  QString lastTab_ = kTabAbout;
  std::unique_ptr<WindowSheets> sheets_;
  std::unique_ptr<WindowLock> lock_;
  std::unique_ptr<WindowClosing> closing_;
  std::unique_ptr<TypedFields> fields_;
  std::unique_ptr<SettingsValues> values_;
  std::unique_ptr<SettingActions> actions_;
  std::unique_ptr<MonitorItem> monitor_;
  std::unique_ptr<ListEditors> lists_;
  std::unique_ptr<WanTestButtons> wanTests_;
  std::unique_ptr<AgentSwitchPanel> agent_;
  std::unique_ptr<WindowControlStates> states_;
};

// 0 when the bundle holds the help pages, else -43 (the help button then does nothing).
int registerHelpBook(const Bundle& bundle);

// Hands the agent's and the monitor's notifications to a window on Qt's thread, for as long
// as this object and the window live.
class PaneNotificationObservers {
 public:
  PaneNotificationObservers(ComVelltechnologiesPreferenceHalvosync& window, DistributedNotificationCenter& center,
                            RunLoop& loop);
  ~PaneNotificationObservers();
  PaneNotificationObservers(const PaneNotificationObservers&) = delete;
  PaneNotificationObservers& operator=(const PaneNotificationObservers&) = delete;

 private:
  DistributedNotificationCenter& center_;
  std::vector<DistributedNotificationCenter::ObserverId> ids_;
};

}  // namespace ha
