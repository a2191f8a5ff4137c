#include "pane/ui/settings_values.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/settings/preference_keys.h"
#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/typed_fields.h"
#include "platform/status_file_io.h"

namespace ha {

SettingsValues::SettingsValues(SettingsValuesHooks hooks, const SettingsWidgets& widgets)
    : hooks_(std::move(hooks)), w_(widgets) {}

std::vector<QCheckBox*> SettingsValues::settingsCheckBoxes() const {
  return {w_.requireSecureConnectionsCheckbox, w_.backwardsCompatibleCheckbox, w_.configureRouterCheckbox,
          w_.dynamicDNSCheckbox, w_.volumeWhitelistCheckbox, w_.defaultUserPathCheckbox,
          w_.useDirectoryServicesCheckbox, w_.directoryServicesLimitToDomainsCheckbox};
}

void SettingsValues::showTimeout(double seconds, const std::string& unknownText) {
  showing_ = true;
  hooks_.timeoutField->setSpecialValueText(QString::fromStdString(unknownText));
  hooks_.timeoutField->setValue(seconds);
  showing_ = false;
}

void SettingsValues::fillFromStore() {
  // What a locked window without the settings showed as unknown.
  for (QLineEdit* f : hooks_.window->findChildren<QLineEdit*>()) f->setPlaceholderText(QString());
  for (QCheckBox* box : settingsCheckBoxes()) box->setTristate(false);
  hooks_.timeoutField->setSpecialValueText(QString());
  PaneSettingsStore& store = *hooks_.store;
  TypedFields::Trust& trust = hooks_.fields->trust();
  // Whether a getter's answer came from a read that worked.
  uint64_t failed = store.failedReads();
  auto readWorked = [&] {
    bool worked = store.failedReads() == failed;
    failed = store.failedReads();
    return worked;
  };
  auto fromOptional = [](const std::optional<std::string>& s) { return QString::fromStdString(s.value_or("")); };

  w_.agentNameField->setText(QString::fromStdString(store.preferenceAgentName()));
  trust.agentName = readWorked();
  // No port yet is an empty field, not a "0" to correct.
  const uint16_t port = store.preferencePort();
  w_.portField->setText(port ? QString::number(port) : QString());
  trust.port = readWorked();
  const uint16_t portType = store.preferencePortType();
  trust.portType = readWorked();
  selectTag(w_.portTypePopup, portType);
  w_.portField->setVisible(portType != 0);
  w_.portErrorAlertIcon->hide();
  w_.portErrorAlertField->hide();
  const std::optional<std::string> user = store.preferenceUserName();
  trust.userName = readWorked();
  w_.userNameField->setText(fromOptional(user));
  hooks_.fields->showStoredPassword(store.preferencePasswordForUserName(user.value_or("")).value_or(""));
  trust.password = readWorked();
  selectTag(w_.encryptionStrengthPopUp, store.preferenceEncryptionStrength());
  w_.requireSecureConnectionsCheckbox->setChecked(store.preferenceRequireSecureConnections());
  w_.backwardsCompatibleCheckbox->setChecked(store.preferenceBackwardsCompatibleSecurity());
  w_.configureRouterCheckbox->setChecked(store.preferenceConfigureRouter());
  const uint16_t wanPort = store.preferenceWANPort();
  w_.wanPortField->setText(wanPort ? QString::number(wanPort) : QString());
  w_.dynamicDNSCheckbox->setChecked(store.preferenceUseDynamicDNS());
  selectTag(w_.dynamicDNSPopUp, store.preferenceDynamicDNSService());
  const std::optional<std::string> ddnsUser = store.preferenceDynamicDNSUserName();
  w_.dynamicDNSUsernameField->setText(fromOptional(ddnsUser));
  w_.dynamicDNSPasswordField->setText(fromOptional(store.preferenceDynamicDNSPasswordForUserName(ddnsUser.value_or(""))));
  w_.dynamicDNSHostNameField->setText(fromOptional(store.preferenceDynamicDNSHostName()));

  w_.volumeWhitelistCheckbox->setChecked(store.preferenceUseVolumeWhitelist());
  const bool defaultPath = store.preferenceUseDefaultUserPath();
  w_.defaultUserPathCheckbox->setChecked(defaultPath);
  w_.defaultUserPathControl->setText(QString::fromStdString(store.preferenceDefaultUserPath()));
  w_.useDirectoryServicesCheckbox->setChecked(store.preferenceUseDirectoryServices());
  w_.directoryServicesLimitToDomainsCheckbox->setChecked(store.preferenceLimitToDomains());
  hooks_.showStoredLists();

  w_.showMonitorInMenuBarCheckbox->setChecked(hooks_.monitorListed());
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(store.preferenceAutomaticallyCheckForUpdates());
  w_.notificiationPostSwitch->setChecked(store.preferencePostNotifications());
  selectTag(w_.recentConnectionsLimitPopUp, store.preferenceRecentConnectionsLimit());
  selectTag(w_.recentErrorsLimitPopUp, store.preferenceRecentErrorsLimit());
  showTimeout(double(store.preferenceClientTimeout()), std::string());
  PreferenceRead checked = store.readPreference(prefkey::kUpdateLastCheckedDate);
  hooks_.showLastChecked(checked.outcome == PreferenceRead::Outcome::Value && checked.value.isDate()
                             ? std::optional(checked.value.dateValue())
                             : std::nullopt);
}

void SettingsValues::showWhatIsKnownWhileLocked() {
  hooks_.fields->trust() = TypedFields::Trust{};
  hooks_.fields->showStoredPassword(std::string());
  const std::string unknownText = hooks_.text("SHOWN_WHEN_UNLOCKED");
  const QString unknown = QString::fromStdString(unknownText);
  for (QLineEdit* f : {w_.agentNameField, w_.portField, w_.userNameField, w_.passwordField, w_.wanPortField,
                       w_.dynamicDNSUsernameField, w_.dynamicDNSPasswordField, w_.dynamicDNSHostNameField}) {
    f->clear();
    f->setPlaceholderText(unknown);
  }
  // A running agent tells its name and port in its status file, which everyone may read.
  const std::optional<Value> status = readStatusPropertyList(hooks_.statusFilePath);
  const Value* running = status ? status->find("runstat") : nullptr;
  if (running && running->boolValue()) {
    if (const Value* name = status->find("svcname"); name && name->isString())
      w_.agentNameField->setText(QString::fromStdString(name->stringValue()));
    if (const Value* port = status->find("port"); port && port->isNumber())
      w_.portField->setText(QString::number(port->intValue()));
  }
  w_.portErrorAlertIcon->hide();
  w_.portErrorAlertField->hide();
  // Values not known show as none: a blank pop-up, a check box neither on nor off.
  for (QComboBox* popup : {w_.portTypePopup, w_.encryptionStrengthPopUp, w_.dynamicDNSPopUp,
                           w_.recentConnectionsLimitPopUp, w_.recentErrorsLimitPopUp})
    popup->setCurrentIndex(-1);
  w_.portField->setVisible(true);
  for (QCheckBox* box : settingsCheckBoxes()) {
    box->setTristate(true);
    box->setCheckState(Qt::PartiallyChecked);
  }
  w_.defaultUserPathControl->setText(unknown);
  showTimeout(hooks_.timeoutField->minimum(), unknownText);
  w_.showMonitorInMenuBarCheckbox->setChecked(hooks_.monitorListed());
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(hooks_.store->preferenceAutomaticallyCheckForUpdates());
  w_.notificiationPostSwitch->setChecked(hooks_.store->preferencePostNotifications());
}

}  // namespace ha
