/*
 * Turns what the user does with a control into a job for the store. The constructor ties each
 * control's signal to one method. That method reads the widget on Qt's thread, copies the value
 * into a lambda and hands it to SettingsIO, because the job runs on another thread and must not
 * touch widgets. Most changes end with that write. The port and its type instead report back
 * whether the store changed, and their follow-up steps run on Qt's thread only if it did.
 */
#include "pane/ui/setting_actions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_io.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/typed_fields.h"

namespace ha {

// Except for the time-out, the signals used here come from the user's own action or the end of an
// edit, not from code that sets a value, so filling the window from the store does not write the
// values back. The widgets are kept by reference and must outlive this object.
SettingActions::SettingActions(SettingActionsHooks hooks, const SettingsWidgets& widgets)
    : hooks_(std::move(hooks)), w_(widgets) {
  using Self = SettingActions;
  // Drops whatever arguments the signal carries and calls the method. With `this` as the context
  // object, Qt ends the connection when this object is destroyed.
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
  // valueChanged is also emitted when code calls setValue, so without this test showing a stored
  // time-out would write it back.
  QObject::connect(hooks_.timeoutField, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!hooks_.showingStoredValues()) timeoutValueChanged();
  });
}

void SettingActions::advancedSettingsGroupChanged() {
  // Tags 1 to 4 are used directly as page indexes, and any other tag falls back to page 0: tag 3
  // shows page 3, tag 7 shows page 0. Nothing is stored.
  const int tag = tagOf(w_.advancedSettingsGroupPopUp);
  hooks_.groups->setCurrentIndex(tag >= 1 && tag <= 4 ? tag : 0);
}

void SettingActions::automaticallyCheckForUpdatesCheckboxClicked() {
  const bool on = w_.automaticallyCheckForUpdatesCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceAutomaticallyCheckForUpdates(on); });
}

void SettingActions::notificationPostChange() {
  const bool on = w_.notificiationPostSwitch->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) {
    // The comparison belongs inside the job: jobs run in the order asked, so it sees the result of
    // the writes queued before it.
    if (on != store.preferencePostNotifications()) store.setPreferencePostNotifications(on);
  });
}

void SettingActions::recentConnectionsLimitChanged() {
  const int tag = tagOf(w_.recentConnectionsLimitPopUp);
  hooks_.io->write([tag](PaneSettingsStore& store) {
    if (tag != store.preferenceRecentConnectionsLimit()) store.setPreferenceRecentConnectionsLimit(uint16_t(tag));
  });
}

void SettingActions::recentErrorsLimitChanged() {
  const int tag = tagOf(w_.recentErrorsLimitPopUp);
  hooks_.io->write([tag](PaneSettingsStore& store) {
    if (tag != store.preferenceRecentErrorsLimit()) store.setPreferenceRecentErrorsLimit(uint16_t(tag));
  });
}

void SettingActions::portTypeChanged() {
  const int tag = tagOf(w_.portTypePopup);
  // A read that may also write: the comparison and the change share one job, and the bool tells
  // the continuation whether anything changed.
  hooks_.io->read<bool>(
      [tag](PaneSettingsStore& store) {
        if (tag == store.preferencePortType()) return false;
        store.setPreferencePortType(uint16_t(tag));
        return true;
      },
      [this, tag](bool changed) {
        // Choosing the entry that is already stored ends here, with no focus change and no
        // refresh.
        if (!changed) return;
        // Type 0 hides the port field, type 1 shows it and moves the focus there, and other types
        // show it without taking the focus.
        w_.portField->setVisible(tag != 0);
        hooks_.fields->trust().portType = true;
        hooks_.refreshControlStates();
        if (tag == 1) w_.portField->setFocus();
      });
}

void SettingActions::portChanged() {
  // toInt gives 0 for empty or non-numeric text, so clearing the field counts as port 0.
  const int port = w_.portField->text().toInt();
  hooks_.io->read<bool>(
      [port](PaneSettingsStore& store) {
        // An edit can end with the stored number still in the field, for instance when the focus
        // merely moves on. This keeps such an edit from raising the alerts below.
        if (port == store.preferencePort()) return false;
        store.setPreferencePort(uint16_t(port));
        return true;
      },
      [this, port](bool changed) {
        if (!changed) return;
        hooks_.fields->trust().port = true;
        // A port that is not valid or taken is told of beside the field; the firewall, or
        // port 0, is worth an alert only for a port the agent can listen on.
        if (hooks_.portRefused()) return;
        if (port != 0)
          hooks_.alert("CHECK_FIREWALL_SETTINGS_TITLE", "CHECK_FIREWALL_SETTINGS_MSG");
        else
          hooks_.alert("USING_PORT_ZERO_TITLE", "USING_PORT_ZERO_MSG");
      });
}

// Only informs: the callers queue their write whether or not the alert was shown.
void SettingActions::warnIfSessionsActive() {
  if (hooks_.activeConnectionsCount() <= 0) return;
  hooks_.alert("SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_TITLE", "SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_MSG");
}

void SettingActions::encryptionStrengthChanged() {
  // Comes before any comparison with the stored value, so choosing the same strength again also
  // warns while sessions are active.
  warnIfSessionsActive();
  const int tag = tagOf(w_.encryptionStrengthPopUp);
  hooks_.io->write([tag](PaneSettingsStore& store) {
    if (tag != store.preferenceEncryptionStrength()) store.setPreferenceEncryptionStrength(uint16_t(tag));
  });
}

void SettingActions::requireSecureConnectionsCheckboxClicked() {
  warnIfSessionsActive();
  const bool on = w_.requireSecureConnectionsCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceRequireSecureConnections(on); });
}

void SettingActions::backwardsCompatibleCheckboxClicked() {
  warnIfSessionsActive();
  const bool on = w_.backwardsCompatibleCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceBackwardsCompatibleSecurity(on); });
}

void SettingActions::defaultUserPathCheckboxClicked() {
  const bool on = w_.defaultUserPathCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceUseDefaultUserPath(on); });
  // Follows the checkbox at once, without waiting for the queued write.
  w_.defaultUserPathControl->QWidget::setEnabled(on);
}

void SettingActions::defaultUserPathControlClicked() {
  // Window-modal, answered by its signal: the window's loop goes on meanwhile.
  auto* chooser = new QFileDialog(hooks_.window, QString(), w_.defaultUserPathControl->text());
  // The dialog is on the heap and outlives this call, so it must delete itself however it is
  // closed.
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  chooser->setObjectName("defaultUserPathChooser");
  // Emitted only when a choice is accepted: cancelling leaves both the button's text and the
  // stored path as they were.
  QObject::connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& folder) {
    if (folder.isEmpty()) return;
    w_.defaultUserPathControl->setText(folder);
    hooks_.io->write([path = folder.toStdString()](PaneSettingsStore& store) { store.setPreferenceDefaultUserPath(path); });
  });
  chooser->open();
}

void SettingActions::configureRouterCheckboxClicked() {
  const bool on = w_.configureRouterCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceConfigureRouter(on); });
  // Runs as soon as the write is queued, so it must not count on the store already holding the new
  // value.
  hooks_.refreshControlStates();
}

void SettingActions::wanPortChanged() {
  // As with the port, text that is no number becomes 0, but no alert follows here.
  const int port = w_.wanPortField->text().toInt();
  hooks_.io->write([port](PaneSettingsStore& store) {
    if (port != store.preferenceWANPort()) store.setPreferenceWANPort(uint16_t(port));
  });
}

void SettingActions::dynamicDNSCheckboxClicked() {
  const bool on = w_.dynamicDNSCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceUseDynamicDNS(on); });
  hooks_.refreshControlStates();
}

void SettingActions::dynamicDNSServiceChanged() {
  const int tag = tagOf(w_.dynamicDNSPopUp);
  hooks_.io->write([tag](PaneSettingsStore& store) {
    if (tag != store.preferenceDynamicDNSService()) store.setPreferenceDynamicDNSService(uint16_t(tag));
  });
}

void SettingActions::timeoutValueChanged() {
  const float seconds = float(hooks_.timeoutField->value());
  // There is no comparison here, so each change of value queues a write of its own.
  hooks_.io->write([seconds](PaneSettingsStore& store) { store.setPreferenceClientTimeout(seconds); });
}

}  // namespace ha
