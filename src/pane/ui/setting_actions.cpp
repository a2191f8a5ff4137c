#include "pane/ui/setting_actions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/typed_fields.h"

namespace ha {

SettingActions::SettingActions(SettingActionsHooks hooks, const SettingsWidgets& widgets)
    : hooks_(std::move(hooks)), w_(widgets) {
  using Self = SettingActions;
  auto on = [this](auto* control, auto signal, void (Self::*method)()) {
    QObject::connect(control, signal, this, [this, method] { (this->*method)(); });
  };
  on(w_.portTypePopup, &QComboBox::activated, &Self::portTypeChanged);
  on(w_.portField, &QLineEdit::editingFinished, &Self::portChanged);
  on(w_.advancedSettingsGroupPopUp, &QComboBox::activated, &Self::advancedSettingsGroupChanged);
  on(w_.encryptionStrengthPopUp, &QComboBox::activated, &Self::encryptionStrengthChanged);
  on(w_.requireSecureConnectionsCheckbox, &QCheckBox::clicked, &Self::requireSecureConnectionsCheckboxClicked);
  on(w_.backwardsCompatibleCheckbox, &QCheckBox::clicked, &Self::backwardsCompatibleCheckboxClicked);
  on(w_.configureRouterCheckbox, &QCheckBox::clicked, &Self::configureRouterCheckboxClicked);
  on(w_.wanPortField, &QLineEdit::editingFinished, &Self::wanPortChanged);
  on(w_.dynamicDNSCheckbox, &QCheckBox::clicked, &Self::dynamicDNSCheckboxClicked);
  on(w_.dynamicDNSPopUp, &QComboBox::activated, &Self::dynamicDNSServiceChanged);
  on(w_.automaticallyCheckForUpdatesCheckbox, &QCheckBox::clicked, &Self::automaticallyCheckForUpdatesCheckboxClicked);
  on(w_.notificiationPostSwitch, &QCheckBox::clicked, &Self::notificationPostChange);
  on(w_.recentConnectionsLimitPopUp, &QComboBox::activated, &Self::recentConnectionsLimitChanged);
  on(w_.recentErrorsLimitPopUp, &QComboBox::activated, &Self::recentErrorsLimitChanged);
  on(w_.defaultUserPathCheckbox, &QCheckBox::clicked, &Self::defaultUserPathCheckboxClicked);
  on(w_.defaultUserPathControl, &QPushButton::clicked, &Self::defaultUserPathControlClicked);
  QObject::connect(hooks_.timeoutField, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!hooks_.showingStoredValues()) timeoutValueChanged();
  });
}

void SettingActions::advancedSettingsGroupChanged() {
  const int tag = tagOf(w_.advancedSettingsGroupPopUp);
  hooks_.groups->setCurrentIndex(tag >= 1 && tag <= 4 ? tag : 0);
}

void SettingActions::automaticallyCheckForUpdatesCheckboxClicked() {
  hooks_.store->setPreferenceAutomaticallyCheckForUpdates(w_.automaticallyCheckForUpdatesCheckbox->isChecked());
}

void SettingActions::notificationPostChange() {
  const bool on = w_.notificiationPostSwitch->isChecked();
  if (on != hooks_.store->preferencePostNotifications()) hooks_.store->setPreferencePostNotifications(on);
}

void SettingActions::recentConnectionsLimitChanged() {
  const int tag = tagOf(w_.recentConnectionsLimitPopUp);
  if (tag != hooks_.store->preferenceRecentConnectionsLimit())
    hooks_.store->setPreferenceRecentConnectionsLimit(uint16_t(tag));
}

void SettingActions::recentErrorsLimitChanged() {
  const int tag = tagOf(w_.recentErrorsLimitPopUp);
  if (tag != hooks_.store->preferenceRecentErrorsLimit()) hooks_.store->setPreferenceRecentErrorsLimit(uint16_t(tag));
}

void SettingActions::portTypeChanged() {
  const int tag = tagOf(w_.portTypePopup);
  if (tag == hooks_.store->preferencePortType()) return;
  w_.portField->setVisible(tag != 0);
  hooks_.store->setPreferencePortType(uint16_t(tag));
  hooks_.fields->trust().portType = true;
  hooks_.refreshControlStates();
  if (tag == 1) w_.portField->setFocus();
}

void SettingActions::portChanged() {
  const int port = w_.portField->text().toInt();
  if (port == hooks_.store->preferencePort()) return;
  hooks_.store->setPreferencePort(uint16_t(port));
  hooks_.fields->trust().port = true;
  // A port that is not valid or taken is told of beside the field; the firewall, or port 0,
  // is worth an alert only for a port the agent can listen on.
  if (hooks_.portRefused()) return;
  if (port != 0)
    hooks_.alert("CHECK_FIREWALL_SETTINGS_TITLE", "CHECK_FIREWALL_SETTINGS_MSG");
  else
    hooks_.alert("USING_PORT_ZERO_TITLE", "USING_PORT_ZERO_MSG");
}

void SettingActions::warnIfSessionsActive() {
  if (hooks_.activeConnectionsCount() <= 0) return;
  hooks_.alert("SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_TITLE", "SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_MSG");
}

void SettingActions::encryptionStrengthChanged() {
  warnIfSessionsActive();
  const int tag = tagOf(w_.encryptionStrengthPopUp);
  if (tag != hooks_.store->preferenceEncryptionStrength()) hooks_.store->setPreferenceEncryptionStrength(uint16_t(tag));
}

void SettingActions::requireSecureConnectionsCheckboxClicked() {
  warnIfSessionsActive();
  hooks_.store->setPreferenceRequireSecureConnections(w_.requireSecureConnectionsCheckbox->isChecked());
}

void SettingActions::backwardsCompatibleCheckboxClicked() {
  warnIfSessionsActive();
  hooks_.store->setPreferenceBackwardsCompatibleSecurity(w_.backwardsCompatibleCheckbox->isChecked());
}

void SettingActions::defaultUserPathCheckboxClicked() {
  const bool on = w_.defaultUserPathCheckbox->isChecked();
  hooks_.store->setPreferenceUseDefaultUserPath(on);
  w_.defaultUserPathControl->QWidget::setEnabled(on);
}

void SettingActions::defaultUserPathControlClicked() {
  // Window-modal, answered by its signal: the window's loop goes on meanwhile.
  auto* chooser = new QFileDialog(hooks_.window, QString(), w_.defaultUserPathControl->text());
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  chooser->setObjectName("defaultUserPathChooser");
  QObject::connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& folder) {
    if (folder.isEmpty()) return;
    w_.defaultUserPathControl->setText(folder);
    hooks_.store->setPreferenceDefaultUserPath(folder.toStdString());
  });
  chooser->open();
}

void SettingActions::configureRouterCheckboxClicked() {
  hooks_.store->setPreferenceConfigureRouter(w_.configureRouterCheckbox->isChecked());
  hooks_.refreshControlStates();
}

void SettingActions::wanPortChanged() {
  const int port = w_.wanPortField->text().toInt();
  if (port != hooks_.store->preferenceWANPort()) hooks_.store->setPreferenceWANPort(uint16_t(port));
}

void SettingActions::dynamicDNSCheckboxClicked() {
  hooks_.store->setPreferenceUseDynamicDNS(w_.dynamicDNSCheckbox->isChecked());
  hooks_.refreshControlStates();
}

void SettingActions::dynamicDNSServiceChanged() {
  const int tag = tagOf(w_.dynamicDNSPopUp);
  if (tag != hooks_.store->preferenceDynamicDNSService()) hooks_.store->setPreferenceDynamicDNSService(uint16_t(tag));
}

void SettingActions::timeoutValueChanged() {
  hooks_.store->setPreferenceClientTimeout(float(hooks_.timeoutField->value()));
}

}  // namespace ha
