#pragma once
// The settings window's controls that its code reads or changes, as typed members. Each
// is found once by its object name (the name the control-state rules and the tests use)
// when the window is built: a name that does not match stops the program there, in every
// test, instead of crashing on the path that first uses it.
#include <map>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace ha {

struct SettingsWidgets {
  QLabel* instructionField = nullptr;
  QLabel* offLabel = nullptr;
  QLabel* onLabel = nullptr;
  QLabel* portErrorAlertField = nullptr;
  QLabel* portErrorAlertIcon = nullptr;
  QLabel* updateLastCheckedDateField = nullptr;
  QLabel* userMappingsAlertField = nullptr;
  QLabel* userMappingsAlertIcon = nullptr;
  QLabel* userPathsAlertField = nullptr;
  QLabel* userPathsAlertIcon = nullptr;
  QLabel* versionNumberField = nullptr;

  QLineEdit* agentNameField = nullptr;
  QLineEdit* dynamicDNSHostNameField = nullptr;
  QLineEdit* dynamicDNSPasswordField = nullptr;
  QLineEdit* dynamicDNSUsernameField = nullptr;
  QLineEdit* passwordField = nullptr;
  QLineEdit* portField = nullptr;
  QLineEdit* userNameField = nullptr;
  QLineEdit* wanPortField = nullptr;

  QCheckBox* automaticallyCheckForUpdatesCheckbox = nullptr;
  QCheckBox* backwardsCompatibleCheckbox = nullptr;
  QCheckBox* configureRouterCheckbox = nullptr;
  QCheckBox* defaultUserPathCheckbox = nullptr;
  QCheckBox* directoryServicesLimitToDomainsCheckbox = nullptr;
  QCheckBox* dynamicDNSCheckbox = nullptr;
  QCheckBox* notificiationPostSwitch = nullptr;
  QCheckBox* requireSecureConnectionsCheckbox = nullptr;
  QCheckBox* showMonitorInMenuBarCheckbox = nullptr;
  QCheckBox* useDirectoryServicesCheckbox = nullptr;
  QCheckBox* volumeWhitelistCheckbox = nullptr;

  QComboBox* advancedSettingsGroupPopUp = nullptr;
  QComboBox* dynamicDNSPopUp = nullptr;
  QComboBox* encryptionStrengthPopUp = nullptr;
  QComboBox* portTypePopup = nullptr;
  QComboBox* recentConnectionsLimitPopUp = nullptr;
  QComboBox* recentErrorsLimitPopUp = nullptr;

  QPushButton* defaultUserPathControl = nullptr;
  QPushButton* directoryServicesDomainListAddButton = nullptr;
  QPushButton* directoryServicesDomainListDeleteButton = nullptr;
  QPushButton* dynamicDNSTestConfigurationButton = nullptr;
  QPushButton* testRouterButton = nullptr;
  QPushButton* volumeWhitelistAddButton = nullptr;
  QPushButton* volumeWhitelistDeleteButton = nullptr;

  QTableWidget* directoryServicesDomainTable = nullptr;
  QTableWidget* volumeWhitelistTable = nullptr;

  // Finds every control among `window`'s children; aborts, naming it, when one is missing.
  static SettingsWidgets bind(QWidget& window);
};

// The controls the control-state rules name (pane_control_states.h: every outlet, whatever
// the inputs), each found once by its outlet name; aborts, naming it, when one is missing.
using RuledControls = std::map<std::string, QWidget*>;
RuledControls bindRuledControls(QWidget& window);

}  // namespace ha
