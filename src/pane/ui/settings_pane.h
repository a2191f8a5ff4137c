#pragma once
// ComVelltechnologiesPreferenceHalvosync: the settings window "HalvoAgent" and its whole
// controller. Three tabs (Settings, Advanced, About); the lock keeps everything but About
// closed until the user unlocks; every change is written at once through the settings
// store; the controls respond by the lock, the agent's state and the settings that depend
// on each other (pane_control_states.h); the About tab summarises the running agent from
// its status file, refreshed by a 1-second timer. Widgets are named by their outlet names.
//
// Main thread (Qt's) only. Store calls block until the helper tool has answered.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pane/core/pane_control_states.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/status_summary.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTextEdit;

namespace ha {

class Bundle;
class KXSliderControl;
class VLNVersionChecker;
class VLNVersionCheckerUIDelegate;
class RunLoop;

// The lock as the window sees it (the secure-tool client's authorization in the program).
class PaneLock {
 public:
  virtual ~PaneLock() = default;
  virtual bool isAuthenticated() const = 0;
  virtual int authorize() = 0;  // 0 when unlocked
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
};

// What this machine answers: the process list, the port test, the status file, the monitor's
// login item, the desktop's URL opener. The caller adds the store, the lock and the bundle.
SettingsPaneEnvironment systemSettingsPaneEnvironment(const std::string& home);

class ComVelltechnologiesPreferenceHalvosync : public QWidget {
 public:
  static constexpr int kUnlockButtonTag = 10;
  static constexpr int kStatusTimerMilliseconds = 1000;
  static constexpr int kLockStatusMilliseconds = 60000;

  explicit ComVelltechnologiesPreferenceHalvosync(SettingsPaneEnvironment environment);
  ~ComVelltechnologiesPreferenceHalvosync() override;

  // Lifecycle.
  void mainViewDidLoad();
  void didSelect();
  bool shouldUnselect() const { return !alertInProgress_; }
  void didUnselect();

  // Locking and tabs.
  bool tabViewShouldSelect(const QString& identifier);
  void alertDidEnd(int returnCode, std::optional<QString> wantedTab);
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
  void timeoutValueChanged(bool fromStepper);
  // Typing in one of the eight text fields (named by outlet).
  void controlTextDidChange(const QString& outlet);

  // For tests and the program.
  QString currentTab() const;
  bool alertInProgress() const { return alertInProgress_; }
  QMessageBox* openSheet() const { return sheet_; }
  const QString& statusText() const { return shownStatus_; }
  bool agentStatus() const { return agentStatus_; }
  int32_t sessionCount() const { return sessionCount_; }
  KXSliderControl* slider() const { return slider_; }
  std::string text(const char* key) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildWindow();
  QLabel* makeLabel(const char* outletName, const char* key);
  QLineEdit* makeField(const char* outletName, bool secure);
  QPushButton* makeHelpButton(int tag);
  QWidget* buildSettingsTab();
  QWidget* buildAdvancedTab();
  QWidget* buildAboutTab();
  PaneControlInputs controlInputs();
  void applyControlStates(const PaneControlStates& states);
  void applySwitchColours();
  void openSheet(const std::string& messageKey, const std::string& informationKey, bool unlockSheet,
                 std::optional<QString> wantedTab);
  void showPortError(const char* key);
  void showLastChecked(std::optional<double> date);
  void showTextIn(QLabel* label, const std::string& text);
  template <typename T>
  T* outlet(const char* name) const;
  int tagOf(QComboBox* popup) const;
  void selectTag(QComboBox* popup, int tag);
  bool warnIfSessionsActive();

  SettingsPaneEnvironment env_;
  QTabWidget* tabs_ = nullptr;
  QStackedWidget* groups_ = nullptr;
  KXSliderControl* slider_ = nullptr;
  QTextEdit* statusView_ = nullptr;
  QPushButton* lockButton_ = nullptr;
  QPointer<QMessageBox> sheet_;
  QTimer statusTimer_;
  QTimer lockTimer_;
  StatusTickRule tickRule_;
  QString shownStatus_;
  QString lastTab_ = "About";
  bool alertInProgress_ = false;
  bool closeDeferred_ = false;
  bool closing_ = false;
  bool agentStatus_ = false;
  bool selected_ = false;
  bool statusTimerStarted_ = false;
  bool stepperQuiet_ = false;  // the stepper follows the field without writing again
  int32_t sessionCount_ = 0;
  std::unique_ptr<VLNVersionCheckerUIDelegate> updateInterface_;
  // The fields written on close: each only once a read filled it or the user edited it,
  // so that a failed read's empty field never overwrites the stored value.
  struct FieldTrust {
    bool agentName = false, portType = false, port = false, userName = false, password = false;
  } trusted_;
};

}  // namespace ha
