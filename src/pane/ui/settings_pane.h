#pragma once
// ComVelltechnologiesPreferenceHalvosync: the settings window "HalvoAgent" and its whole
// controller. Three tabs (Settings, Advanced, About); while locked, Settings and Advanced show
// the settings read-only (what this user can read of them without the helper tool) and the
// padlock says how to change them; every change is written at once through the settings
// store; the controls respond by the lock, the agent's state and the settings that depend
// on each other (pane_control_states.h); the About tab summarises the running agent from
// its status file, refreshed by a 1-second timer. Widgets are named by their outlet names,
// which the control-state rules use; the code reaches them as typed members (w_).
//
// Main thread (Qt's) only. Store calls block until the helper tool has answered.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pane/core/agent_switch.h"
#include "pane/core/pane_control_states.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/status_summary.h"
#include "pane/ui/list_editors.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/volumes_table_view.h"
#include "pane/ui/wan_tests.h"
#include "platform/distributed_notifications.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QMimeData;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class VLNPortMapper;

namespace ha {

class Bundle;
class KXSliderControl;
class VLNVersionChecker;
class RunLoop;
class VLDDNSUpdater;
class ClickableIconImageView;
class AgentStatusWatch;
class AboutTab;
class PortMapping;
struct PortMapperNotification;

// The lock as the window sees it (the secure-tool client's authorization in the program).
class PaneLock {
 public:
  virtual ~PaneLock() = default;
  virtual bool isAuthenticated() const = 0;
  virtual int authorize() = 0;  // 0 when unlocked; the lock's state shows it either way
  virtual void deauthorize() = 0;
  virtual void updateStatus() = 0;  // asks without interaction (the 60-second timer)
  // Set by the window; called when the lock opens or closes.
  std::function<void()> didAuthorize;
  std::function<void()> didDeauthorize;
};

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
  // While the status file says the agent stopped and its process is still there, the
  // process list is asked again this often, at most kAgentStopLimitSeconds long.
  static constexpr int kFollowStopMilliseconds = 100;
  static constexpr int kContinueButtonCode = 1000;
  static constexpr int kPollSliceMilliseconds = 10;

  explicit ComVelltechnologiesPreferenceHalvosync(SettingsPaneEnvironment environment);
  ~ComVelltechnologiesPreferenceHalvosync() override;

  // Lifecycle.
  void mainViewDidLoad();
  void didSelect();
  bool shouldUnselect() const { return !alertInProgress_; }
  void didUnselect();

  // Locking and tabs.
  void alertDidEnd();
  void showUnlockFailure(int result);
  void didAuthorize();
  void didDeauthorize();

  void refreshControlValues();
  void refreshControlStates();
  void setAgentStatus(bool running);
  // `fromTimer`: the 1-second tick, which rebuilds only when the rule says so.
  void updateAboutStatus(bool fromTimer);
  int32_t activeConnectionsCount() const;
  void showAlertWithTitle(const std::string& titleKey, const std::string& messageKey);
  bool okayToStartAgentWithInteraction();
  bool loginWindowEntryExistsFor(const std::string& path) const;
  int registerHelpBook() const;
  void doHelp(int tag);
  void checkForUpdates();
  void updatePreferenceDidChange();

  // Starting and stopping the agent.
  void onOffChanged();
  void activeSessionsWarnSheetDidEnd(int returnCode);
  // Through the shared switch; a failure the tool reports is shown with the tool's reason.
  bool startDaemon();
  bool stopDaemon();
  // A notification of the system: the agent's failed start (root only), a start or stop
  // by the monitor (root or our own user); others are ignored.
  void distributedNotification(const std::string& name, const NotificationInfo& info, uid_t sender);
  void agentDidDie(const std::string& errorString);
  void agentStateChanged(bool running);
  // The switch follows the process list, unless the window is itself starting or stopping
  // the agent or asking the user.
  void followAgentProcess();
  // The status file was created, replaced or removed.
  void statusFileChanged();
  uint16_t daemonPublishedPortNumber() const;
  bool pollInProgress() const { return polling_; }

  // The monitor's login item.
  void showMonitorInMenuBarCheckboxClicked();

  // The router and dynamic-DNS tests (wan_tests.h); a warning icon's click shows the last
  // test's detailed message.
  void testRouterButtonClicked() { routerTest_->start(); }
  void dynamicDNSTestConfigurationClicked() { dynamicDNSTest_->start(); }
  void configureRouterWarnIconClicked();
  int routerTestStage() const { return routerTest_->stage(); }

  // The volume whitelist and the directory-service domains (list_editors.h).
  ListEditors& lists() { return *lists_; }
  const Value::Array& volumeWhiteList() const { return lists_->volumeWhiteList(); }
  const Value::Array& domainList() const { return lists_->domainList(); }
  QDialog* volumeBrowserPanel() const { return lists_->volumeBrowserPanel(); }
  QDialog* domainBrowserPanel() const { return lists_->domainBrowserPanel(); }
  QMessageBox* removeConfirmation() const { return lists_->removeConfirmation(); }
  const Value::Array& mountedVolumes() { return lists_->mountedVolumes(); }
  void doVolumeChanged() { lists_->doVolumeChanged(); }

  // Control actions.
  void advancedSettingsGroupChanged();
  void automaticallyCheckForUpdatesCheckboxClicked();
  void recentConnectionsLimitChanged();
  void recentErrorsLimitChanged();
  void notificationPostChange();
  void portTypeChanged();
  void portChanged();
  void encryptionStrengthChanged();
  void requireSecureConnectionsCheckboxClicked();
  void backwardsCompatibleCheckboxClicked();
  void defaultUserPathCheckboxClicked();
  void configureRouterCheckboxClicked();
  void wanPortChanged();
  void dynamicDNSCheckboxClicked();
  void dynamicDNSServiceChanged();
  // The time-out's one control: its arrows, or a typed value when the edit ends.
  void timeoutValueChanged();
  // Typing in one of the eight text fields only marks the field: every stored value is a
  // run of the setuid tool, so a value is stored when its edit ends (Return, the focus
  // leaving, the window closing, the agent starting).
  void controlTextDidChange(QLineEdit* field);
  void controlTextDidEndEditing(QLineEdit* field);

  // For tests and the program.
  QString currentTab() const;
  bool alertInProgress() const { return alertInProgress_; }
  QMessageBox* openSheet() const { return sheet_; }
  const QString& statusText() const;
  bool agentStatus() const { return agentStatus_; }
  int32_t sessionCount() const;
  KXSliderControl* slider() const { return slider_; }
  std::string text(const char* key) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildWindow();
  // Every control's signal to its action, through the typed members (w_).
  void connectControls();
  QLabel* makeLabel(const char* outletName, const char* key);
  QLineEdit* makeField(const char* outletName, bool secure);
  QPushButton* makeHelpButton(int tag);
  QWidget* buildSettingsTab();
  QWidget* buildAdvancedTab();
  QWidget* buildAboutTab();
  PaneControlInputs controlInputs();
  void applyControlStates(const PaneControlStates& states);
  void applySwitchColours();
  void openSheet(const std::string& messageKey, const std::string& informationKey);
  QMessageBox* newSheet(const char* objectName, const QString& title, const QString& message,
                        const QString& information);
  void openSessionsSheet(int32_t sessions);
  void openTextAlert(const QString& title, const QString& message);
  void presentSheet(QMessageBox* box);
  // The controls' values from the store (answering from a snapshot the caller holds).
  void fillFromStore();
  // Locked, where only root reads the settings: the agent's name and port while it runs (its
  // status file), the monitor's switches and login item; the other fields wait for the unlock.
  void showWhatIsKnownWhileLocked();
  // The check boxes of the agent's settings (not the monitor's own).
  std::vector<QCheckBox*> settingsCheckBoxes() const;
  // Waits for the agent (agent_job_wait.h), turning Qt's event loop in 10 ms slices;
  // left-button input is dropped meanwhile and in one drain after.
  bool waitForAgent(bool (*wait)(const AgentWait&));
  AgentSwitch::Hooks agentSwitchHooks();
  // The start rule's settings: the fields as typed.
  AgentStartSettings typedStartSettings() const;
  std::string passwordText() const;
  static QString passwordStandIn();
  void stopAndReport();
  void finishSwitchAction();
  // The fields closing the window writes, in its order: those a read filled or the user edited.
  void writeTrustedFields();
  // Stores the typed fields whose edit has not ended yet, but those writeTrustedFields
  // stores: it is called right after.
  void finishPendingEdits();
  void storeTypedField(QLineEdit* field);
  void showInstruction(const char* key);
  void makeWanTests();
  void showPortError(const char* key);
  void showTextIn(QLabel* label, const std::string& text);
  int tagOf(QComboBox* popup) const;
  void selectTag(QComboBox* popup, int tag);
  bool warnIfSessionsActive();

  SettingsPaneEnvironment env_;
  SettingsWidgets w_;
  RuledControls ruled_;  // the controls the control-state rules name, by outlet
  QTabWidget* tabs_ = nullptr;
  QStackedWidget* groups_ = nullptr;
  KXSliderControl* slider_ = nullptr;
  AboutTab* about_ = nullptr;
  QPushButton* lockButton_ = nullptr;
  QDoubleSpinBox* timeoutField_ = nullptr;
  QPointer<QMessageBox> sheet_;
  QTimer lockTimer_;
  QTimer followStopTimer_;
  int followStopTicks_ = 0;
  std::unique_ptr<AgentStatusWatch> statusWatch_;
  QString lastTab_ = "About";
  bool alertInProgress_ = false;
  bool closeDeferred_ = false;
  bool closing_ = false;
  bool agentStatus_ = false;
  bool selected_ = false;
  bool stepperQuiet_ = false;  // the time-out shows a read value without writing it back
  bool polling_ = false;
  std::unique_ptr<RouterTest> routerTest_;
  std::unique_ptr<DynamicDNSTest> dynamicDNSTest_;
  // The last test's result (string-table keys), shown when a warning icon is clicked.
  std::string errorMsgTitle_, errorMsg_;
  // The fields written on close: each only once a read filled it or the user edited it,
  // so that a failed read's empty field never overwrites the stored value.
  struct FieldTrust {
    bool agentName = false, portType = false, port = false, userName = false, password = false;
  } trusted_;
  std::set<QLineEdit*> pendingEdits_;  // typed fields whose value is not stored yet
  std::string storedPassword_;         // behind the password field's stand-in
  static constexpr int kPasswordStandInLength = 12;
  static constexpr char16_t kPasswordStandInCharacter = u'\uF8FF';  // never typed: a private-use character
  std::unique_ptr<ListEditors> lists_;
  std::unique_ptr<AgentSwitch> agentSwitch_;
};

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
