/*
 * Copies the agent's settings from a store into a plain StoredSettings, and fills the settings
 * window's controls from such a copy. The struct is the only link between the halves:
 * readStoredSettings touches no control and show touches no store. `known` picks the path in both:
 * when it is false the read stops after two switches, and show hands over to
 * showWhatIsKnownWhileLocked, which marks the rest as unknown. The next show with known settings
 * has to take those marks off again, so a new kind of mark needs its removal there.
 */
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

// `w_` is a reference member, so the SettingsWidgets passed in must outlive this object; a
// temporary would leave it dangling.
SettingsValues::SettingsValues(SettingsValuesHooks hooks, const SettingsWidgets& widgets)
    : hooks_(std::move(hooks)), w_(widgets) {}

// The locked path turns these boxes tristate and show turns them back. A box left out would keep
// its last value while locked, as though it were known. The three other bound boxes are set on
// both paths.
std::vector<QCheckBox*> SettingsValues::settingsCheckBoxes() const {
  return {w_.requireSecureConnectionsCheckbox, w_.backwardsCompatibleCheckbox, w_.configureRouterCheckbox,
          w_.dynamicDNSCheckbox, w_.volumeWhitelistCheckbox, w_.defaultUserPathCheckbox,
          w_.useDirectoryServicesCheckbox, w_.directoryServicesLimitToDomainsCheckbox};
}

// A spin box shows its special text only while its value equals its minimum, so the caller that
// wants `unknownText` seen passes the minimum. An empty text switches this off, and a minimum
// value shows as a number.
void SettingsValues::showTimeout(double seconds, const std::string& unknownText) {
  // setValue emits its change signal before it returns, so a slot called directly finds showing()
  // true. A queued slot would run after the flag is down.
  showing_ = true;
  hooks_.timeoutField->setSpecialValueText(QString::fromStdString(unknownText));
  hooks_.timeoutField->setValue(seconds);
  showing_ = false;
}

StoredSettings readStoredSettings(PaneSettingsStore& store, bool settingsKnown) {
  StoredSettings s;
  s.checkForUpdates = store.preferenceAutomaticallyCheckForUpdates();
  s.postNotifications = store.preferencePostNotifications();
  s.known = settingsKnown;
  // The rest keeps the struct's defaults, which show does not display, since it takes the locked
  // path when `known` is false.
  if (!settingsKnown) return s;
  // Whether a getter's answer came from a read that worked.
  uint64_t failed = store.failedReads();
  // Each call answers for the reads since the previous call, then moves the mark. With 2 failures
  // so far, a failing name read makes it 3: the answer is false and the mark becomes 3; a port
  // read that works leaves 3, and the answer is true. Each call must directly follow its getter,
  // or one field is blamed for another's failure.
  auto readWorked = [&] {
    bool worked = store.failedReads() == failed;
    failed = store.failedReads();
    return worked;
  };
  s.agentName = store.preferenceAgentName();
  s.trust.agentName = readWorked();
  s.port = store.preferencePort();
  s.trust.port = readWorked();
  s.portType = store.preferencePortType();
  s.trust.portType = readWorked();
  s.userName = store.preferenceUserName();
  s.trust.userName = readWorked();
  // The password is looked up by user name, so the name is read first. No password and a failed
  // read may both end as an empty string here; `trust.password` tells them apart.
  s.password = store.preferencePasswordForUserName(s.userName.value_or("")).value_or("");
  s.trust.password = readWorked();
  s.encryptionStrength = store.preferenceEncryptionStrength();
  s.requireSecureConnections = store.preferenceRequireSecureConnections();
  s.backwardsCompatibleSecurity = store.preferenceBackwardsCompatibleSecurity();
  s.configureRouter = store.preferenceConfigureRouter();
  s.wanPort = store.preferenceWANPort();
  s.useDynamicDNS = store.preferenceUseDynamicDNS();
  s.dynamicDNSService = store.preferenceDynamicDNSService();
  s.dynamicDNSUserName = store.preferenceDynamicDNSUserName();
  s.dynamicDNSPassword = store.preferenceDynamicDNSPasswordForUserName(s.dynamicDNSUserName.value_or(""));
  s.dynamicDNSHostName = store.preferenceDynamicDNSHostName();
  s.useVolumeWhitelist = store.preferenceUseVolumeWhitelist();
  s.volumeWhitelist = store.preferenceVolumeWhitelist();
  s.useDefaultUserPath = store.preferenceUseDefaultUserPath();
  s.defaultUserPath = store.preferenceDefaultUserPath();
  s.useDirectoryServices = store.preferenceUseDirectoryServices();
  s.limitToDomains = store.preferenceLimitToDomains();
  s.directoryServicesDomains = store.preferenceDirectoryServicesDomains();
  s.recentConnectionsLimit = store.preferenceRecentConnectionsLimit();
  s.recentErrorsLimit = store.preferenceRecentErrorsLimit();
  s.clientTimeout = store.preferenceClientTimeout();
  // Only a real date sets `lastChecked`; any other outcome or type leaves it without a value.
  PreferenceRead checked = store.readPreference(prefkey::kUpdateLastCheckedDate);
  if (checked.outcome == PreferenceRead::Outcome::Value && checked.value.isDate())
    s.lastChecked = checked.value.dateValue();
  return s;
}

void SettingsValues::show(const StoredSettings& s) {
  if (!s.known) return showWhatIsKnownWhileLocked(s);
  // What a locked window without the settings showed as unknown.
  for (QLineEdit* f : hooks_.window->findChildren<QLineEdit*>()) f->setPlaceholderText(QString());
  // A box left tristate would offer the user the partial state among its clicks.
  for (QCheckBox* box : settingsCheckBoxes()) box->setTristate(false);
  hooks_.timeoutField->setSpecialValueText(QString());
  hooks_.fields->trust() = s.trust;
  auto fromOptional = [](const std::optional<std::string>& text) { return QString::fromStdString(text.value_or("")); };

  w_.agentNameField->setText(QString::fromStdString(s.agentName));
  // No port yet is an empty field, not a "0" to correct.
  w_.portField->setText(s.port ? QString::number(s.port) : QString());
  selectTag(w_.portTypePopup, s.portType);
  // Type 0 is the automatic port, which leaves nothing to type. The locked path makes the field
  // visible again.
  w_.portField->setVisible(s.portType != 0);
  w_.portErrorAlertIcon->hide();
  w_.portErrorAlertField->hide();
  w_.userNameField->setText(fromOptional(s.userName));
  hooks_.fields->showStoredPassword(s.password);
  selectTag(w_.encryptionStrengthPopUp, s.encryptionStrength);
  w_.requireSecureConnectionsCheckbox->setChecked(s.requireSecureConnections);
  w_.backwardsCompatibleCheckbox->setChecked(s.backwardsCompatibleSecurity);
  w_.configureRouterCheckbox->setChecked(s.configureRouter);
  w_.wanPortField->setText(s.wanPort ? QString::number(s.wanPort) : QString());
  w_.dynamicDNSCheckbox->setChecked(s.useDynamicDNS);
  selectTag(w_.dynamicDNSPopUp, s.dynamicDNSService);
  w_.dynamicDNSUsernameField->setText(fromOptional(s.dynamicDNSUserName));
  w_.dynamicDNSPasswordField->setText(fromOptional(s.dynamicDNSPassword));
  w_.dynamicDNSHostNameField->setText(fromOptional(s.dynamicDNSHostName));

  w_.volumeWhitelistCheckbox->setChecked(s.useVolumeWhitelist);
  w_.defaultUserPathCheckbox->setChecked(s.useDefaultUserPath);
  w_.defaultUserPathControl->setText(QString::fromStdString(s.defaultUserPath));
  w_.useDirectoryServicesCheckbox->setChecked(s.useDirectoryServices);
  w_.directoryServicesLimitToDomainsCheckbox->setChecked(s.limitToDomains);
  hooks_.showStoredLists(s.volumeWhitelist, s.directoryServicesDomains);

  // The login item is asked about at this moment; it is not part of what was read.
  w_.showMonitorInMenuBarCheckbox->setChecked(hooks_.monitorListed());
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(s.checkForUpdates);
  w_.notificiationPostSwitch->setChecked(s.postNotifications);
  selectTag(w_.recentConnectionsLimitPopUp, s.recentConnectionsLimit);
  selectTag(w_.recentErrorsLimitPopUp, s.recentErrorsLimit);
  showTimeout(double(s.clientTimeout), std::string());
  hooks_.showLastChecked(s.lastChecked);
}

void SettingsValues::showWhatIsKnownWhileLocked(const StoredSettings& s) {
  // A default Trust replaces what an earlier unlocked read left behind.
  hooks_.fields->trust() = TypedFields::Trust{};
  hooks_.fields->showStoredPassword(std::string());
  const std::string unknownText = hooks_.text("SHOWN_WHEN_UNLOCKED");
  const QString unknown = QString::fromStdString(unknownText);
  for (QLineEdit* f : {w_.agentNameField, w_.portField, w_.userNameField, w_.passwordField, w_.wanPortField,
                       w_.dynamicDNSUsernameField, w_.dynamicDNSPasswordField, w_.dynamicDNSHostNameField}) {
    // A placeholder shows only in an empty field. Clearing also removes values shown while
    // unlocked, so the name and port must be filled in after this loop.
    f->clear();
    f->setPlaceholderText(unknown);
  }
  // A running agent tells its name and port in its status file, which everyone may read.
  const std::optional<Value> status = readStatusPropertyList(hooks_.statusFilePath);
  const Value* running = status ? status->find("runstat") : nullptr;
  // Without a readable status file, or with "runstat" absent or false, both fields stay unknown.
  // Name and port are checked separately, so one of the wrong type does not hide the other.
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
  // An earlier show may have hidden the field for port type 0; now the type is unknown.
  w_.portField->setVisible(true);
  for (QCheckBox* box : settingsCheckBoxes()) {
    box->setTristate(true);
    box->setCheckState(Qt::PartiallyChecked);
  }
  w_.defaultUserPathControl->setText(unknown);
  showTimeout(hooks_.timeoutField->minimum(), unknownText);
  w_.showMonitorInMenuBarCheckbox->setChecked(hooks_.monitorListed());
  // These two switches are read even when the settings are not known, so they show real values
  // here.
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(s.checkForUpdates);
  w_.notificiationPostSwitch->setChecked(s.postNotifications);
}

}  // namespace ha
