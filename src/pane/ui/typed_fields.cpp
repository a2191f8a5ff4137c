#include "pane/ui/typed_fields.h"

#include <QComboBox>
#include <QLineEdit>
#include <vector>

#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_io.h"
#include "pane/ui/settings_widgets.h"

namespace ha {

int tagOf(const QComboBox* popup) { return popup->currentIndex() < 0 ? -1 : popup->currentData().toInt(); }

void selectTag(QComboBox* popup, int tag) { popup->setCurrentIndex(popup->findData(tag)); }

TypedFields::TypedFields(TypedFieldsHooks hooks, const SettingsWidgets& widgets) : hooks_(std::move(hooks)), w_(widgets) {
  for (QLineEdit* f : {w_.agentNameField, w_.portField, w_.userNameField, w_.passwordField, w_.wanPortField,
                       w_.dynamicDNSUsernameField, w_.dynamicDNSPasswordField, w_.dynamicDNSHostNameField}) {
    QObject::connect(f, &QLineEdit::textEdited, this, [this, f] { controlTextDidChange(f); });
    QObject::connect(f, &QLineEdit::editingFinished, this, [this, f] { controlTextDidEndEditing(f); });
  }
  // Typing into the stand-in for a stored password replaces it: whatever is left of it goes.
  QObject::connect(w_.passwordField, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (!typed.contains(kPasswordStandInCharacter)) return;
    QString kept = typed;
    kept.remove(kPasswordStandInCharacter);
    w_.passwordField->setText(kept);
  });
}

void TypedFields::controlTextDidChange(QLineEdit* field) {
  if (hooks_.unlocked()) {
    pendingEdits_.insert(field);
    // An edited value is the user's: it may be written over whatever was stored.
    if (field == w_.agentNameField) trust_.agentName = true;
    if (field == w_.portField) trust_.port = true;
    if (field == w_.userNameField) trust_.userName = true;
    if (field == w_.passwordField) trust_.password = true;
  }
  hooks_.refreshControlStates();
}

void TypedFields::controlTextDidEndEditing(QLineEdit* field) {
  // The two port fields have checks of their own on the edit's end (portChanged,
  // wanPortChanged), which compare with the stored value and store it.
  if (field == w_.portField || field == w_.wanPortField) {
    pendingEdits_.erase(field);
    return;
  }
  if (pendingEdits_.erase(field) && hooks_.unlocked()) storeTypedField(field);
}

void TypedFields::storeBeforeLeaving() {
  finishPendingEdits();
  if (hooks_.unlocked()) writeTrustedFields();
}

void TypedFields::finishPendingEdits() {
  std::set<QLineEdit*> pending;
  pending.swap(pendingEdits_);
  if (!hooks_.unlocked()) return;
  // The name, the port and the account follow: writeTrustedFields stores each edited one.
  // The others in a fixed order: the account's password before its name, so that the
  // name's write keeps the password just stored.
  for (QLineEdit* field : {w_.dynamicDNSHostNameField, w_.dynamicDNSPasswordField, w_.dynamicDNSUsernameField,
                           w_.wanPortField})
    if (pending.count(field)) storeTypedField(field);
}

void TypedFields::writeTrustedFields() {
  // The values as they are now, stored in the order of the window's other writes.
  const Trust trust = trust_;
  const std::string name = w_.agentNameField->text().toStdString();
  const uint16_t portType = uint16_t(tagOf(w_.portTypePopup));
  const uint16_t port = uint16_t(w_.portField->text().toInt());
  const std::string user = w_.userNameField->text().toStdString();
  const std::string password = passwordText();
  hooks_.io->write([=](PaneSettingsStore& store) {
    if (trust.agentName) store.setPreferenceAgentName(name);
    if (trust.portType) store.setPreferencePortType(portType);
    if (trust.port) store.setPreferencePort(port);
    if (trust.userName) store.setPreferenceUserName(user);
    if (trust.password) store.setPreferencePassword(password, user);
  });
}

void TypedFields::storeTypedField(QLineEdit* field) {
  const std::string value = field->text().toStdString();
  const uint16_t number = uint16_t(field->text().toInt());
  std::function<void(PaneSettingsStore&)> write;
  if (field == w_.agentNameField) {
    write = [value](PaneSettingsStore& store) { store.setPreferenceAgentName(value); };
  } else if (field == w_.portField) {
    write = [number](PaneSettingsStore& store) { store.setPreferencePort(number); };
  } else if (field == w_.userNameField) {
    write = [value](PaneSettingsStore& store) { store.setPreferenceUserName(value); };
  } else if (field == w_.passwordField) {
    write = [password = passwordText(), user = w_.userNameField->text().toStdString()](PaneSettingsStore& store) {
      store.setPreferencePassword(password, user);
    };
  } else if (field == w_.wanPortField) {
    write = [number](PaneSettingsStore& store) { store.setPreferenceWANPort(number); };
  } else if (field == w_.dynamicDNSUsernameField) {
    write = [value](PaneSettingsStore& store) { store.setPreferenceDynamicDNSUserName(value); };
  } else if (field == w_.dynamicDNSPasswordField) {
    write = [value, user = w_.dynamicDNSUsernameField->text().toStdString()](PaneSettingsStore& store) {
      store.setPreferenceDynamicDNSPassword(value, user);
    };
  } else if (field == w_.dynamicDNSHostNameField) {
    write = [value](PaneSettingsStore& store) { store.setPreferenceDynamicDNSHostName(value); };
  }
  if (write) hooks_.io->write(std::move(write));
}

void TypedFields::showStoredPassword(const std::string& password) {
  storedPassword_ = password;
  w_.passwordField->setText(storedPassword_.empty() ? QString() : passwordStandIn());
}

// The stored password stands behind a stand-in of fixed length: the field's dots never tell
// how long it is. Anything typed is the password itself.
std::string TypedFields::passwordText() const {
  const QString shown = w_.passwordField->text();
  return shown == passwordStandIn() ? storedPassword_ : shown.toStdString();
}

QString TypedFields::passwordStandIn() { return QString(kPasswordStandInLength, kPasswordStandInCharacter); }

AgentStartSettings TypedFields::typedStartSettings() const {
  AgentStartSettings settings;
  settings.fixedPort = tagOf(w_.portTypePopup) == 1;
  bool number = false;
  const long long port = w_.portField->text().trimmed().toLongLong(&number);
  if (number) settings.port = port;
  settings.agentName = w_.agentNameField->text().toStdString();
  settings.userName = w_.userNameField->text().toStdString();
  settings.password = passwordText();
  settings.dynamicDNS = w_.dynamicDNSCheckbox->isChecked();
  settings.dynamicDNSUserName = w_.dynamicDNSUsernameField->text().toStdString();
  settings.dynamicDNSPassword = w_.dynamicDNSPasswordField->text().toStdString();
  settings.dynamicDNSHostName = w_.dynamicDNSHostNameField->text().toStdString();
  return settings;
}

}  // namespace ha
