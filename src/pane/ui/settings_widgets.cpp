/*
 * Looks up the settings window's controls by object name and hands them out as pointers, either
 * typed members or a map keyed by outlet name. Both binders go through findOrAbort, so what they
 * look up is never null once they return. The window must be completely built before either is
 * called, and it keeps ownership: the pointers are good only as long as its controls exist.
 */
#include "pane/ui/settings_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <cstdlib>

#include "base/console_log.h"
#include "pane/core/pane_control_states.h"

namespace ha {

namespace {

// T comes from the pointer passed in, and findChild searches the whole tree below the window for
// that name and that class. A control with the right name but another class therefore counts as
// missing.
template <typename T>
void findOrAbort(QWidget& window, T*& member, const char* name) {
  member = window.findChild<T*>(QString::fromLatin1(name));
  if (member) return;
  logError("Settings window: no control named %s of the expected kind", name);
  std::abort();
}

}  // namespace

RuledControls bindRuledControls(QWidget& window) {
  RuledControls controls;
  // Only the outlet names matter here, so default inputs do and `state` goes unused.
  // `controls[outlet]` inserts a null entry that findOrAbort fills at once; as its type is
  // QWidget, a control of any widget class matches.
  for (const auto& [outlet, state] : paneControlStates(PaneControlInputs{}))
    findOrAbort(window, controls[outlet], outlet.c_str());
  return controls;
}

SettingsWidgets SettingsWidgets::bind(QWidget& window) {
  // Taking the member by reference lets its declared type choose the class to look for, so
  // changing a type in the struct changes what is accepted here.
  auto find = [&](auto*& member, const char* name) { findOrAbort(window, member, name); };
  // Each member needs its own line below: one that is added to the struct but not here stays null,
  // and nothing aborts.
  SettingsWidgets w;
  find(w.instructionField, "_agentStatusButtonInstructionField_General");
  find(w.offLabel, "_offLabel_General");
  find(w.onLabel, "_onLabel_General");
  find(w.portErrorAlertField, "_portErrorAlertField");
  find(w.portErrorAlertIcon, "_portErrorAlertIcon");
  find(w.updateLastCheckedDateField, "_updateLastCheckedDateField");
  find(w.userMappingsAlertField, "_userMappingsAlertField");
  find(w.userMappingsAlertIcon, "_userMappingsAlertIcon");
  find(w.userPathsAlertField, "_userPathsAlertField");
  find(w.userPathsAlertIcon, "_userPathsAlertIcon");
  find(w.versionNumberField, "_versionNumberField");
  find(w.agentNameField, "_agentNameField");
  find(w.dynamicDNSHostNameField, "_dynamicDNSHostNameField");
  find(w.dynamicDNSPasswordField, "_dynamicDNSPasswordField");
  find(w.dynamicDNSUsernameField, "_dynamicDNSUsernameField");
  find(w.passwordField, "_passwordField");
  find(w.portField, "_portField");
  find(w.userNameField, "_userNameField");
  find(w.wanPortField, "_wanPortField");
  find(w.automaticallyCheckForUpdatesCheckbox, "_automaticallyCheckForUpdatesCheckbox");
  find(w.backwardsCompatibleCheckbox, "_backwardsCompatibleCheckbox");
  find(w.configureRouterCheckbox, "_configureRouterCheckbox");
  find(w.defaultUserPathCheckbox, "_defaultUserPathCheckbox");
  find(w.directoryServicesLimitToDomainsCheckbox, "_directoryServicesLimitToDomainsCheckbox");
  find(w.dynamicDNSCheckbox, "_dynamicDNSCheckbox");
  // The spelling must equal the object name set where the window is laid out, letter for letter;
  // correcting one alone aborts the program.
  find(w.notificiationPostSwitch, "_notificiationPostSwitch");
  find(w.requireSecureConnectionsCheckbox, "_requireSecureConnectionsCheckbox");
  find(w.showMonitorInMenuBarCheckbox, "_showMonitorInMenuBarCheckbox");
  find(w.useDirectoryServicesCheckbox, "_useDirectoryServicesCheckbox");
  find(w.volumeWhitelistCheckbox, "_volumeWhitelistCheckbox");
  find(w.advancedSettingsGroupPopUp, "_advancedSettingsGroupPopUp");
  find(w.dynamicDNSPopUp, "_dynamicDNSPopUp");
  find(w.encryptionStrengthPopUp, "_encryptionStrengthPopUp");
  find(w.portTypePopup, "_portTypePopup");
  find(w.recentConnectionsLimitPopUp, "_recentConnectionsLimitPopUp");
  find(w.recentErrorsLimitPopUp, "_recentErrorsLimitPopUp");
  find(w.defaultUserPathControl, "_defaultUserPathControl");
  find(w.directoryServicesDomainListAddButton, "_directoryServicesDomainListAddButton");
  find(w.directoryServicesDomainListDeleteButton, "_directoryServicesDomainListDeleteButton");
  find(w.dynamicDNSTestConfigurationButton, "_dynamicDNSTestConfigurationButton");
  find(w.testRouterButton, "_testRouterButton");
  find(w.volumeWhitelistAddButton, "_volumeWhitelistAddButton");
  find(w.volumeWhitelistDeleteButton, "_volumeWhitelistDeleteButton");
  find(w.directoryServicesDomainTable, "_directoryServicesDomainTable");
  find(w.volumeWhitelistTable, "_volumeWhitelistTable");
  return w;
}

}  // namespace ha
