#pragma once
// The settings window's eight text fields as typed: which edits are not stored yet, which
// fields the window may write back on closing (those a read filled or the user edited, so
// that a failed read's empty field never overwrites a stored value), and the stored
// password behind a stand-in of fixed length. Every stored value is a run of the setuid
// tool, so a field is stored when its edit ends (Return, the focus leaving, the window
// closing, the agent starting), not on every key, through the window's SettingsIO (the
// values as they were then, stored off Qt's thread in the order asked).
//
// Qt's thread only.
#include <QObject>
#include <QString>
#include <functional>
#include <set>
#include <string>

#include "pane/core/agent_start_rule.h"

class QComboBox;
class QLineEdit;

namespace ha {

class SettingsIO;
struct SettingsWidgets;

struct TypedFieldsHooks {
  SettingsIO* io = nullptr;
  std::function<bool()> unlocked;
  std::function<void()> refreshControlStates;
};

class TypedFields : public QObject {
 public:
  // What closing the window writes: each field once a read filled it or the user edited it.
  struct Trust {
    bool agentName = false, portType = false, port = false, userName = false, password = false;
  };

  TypedFields(TypedFieldsHooks hooks, const SettingsWidgets& widgets);

  // Typing only marks the field (and refreshes the control states).
  void controlTextDidChange(QLineEdit* field);
  void controlTextDidEndEditing(QLineEdit* field);
  // Stores the fields whose edit has not ended, then those the window may write: before a
  // start and on closing.
  void storeBeforeLeaving();

  Trust& trust() { return trust_; }
  // The stored password shown as the stand-in (none: an empty field).
  void showStoredPassword(const std::string& password);
  std::string passwordText() const;
  // The start rule's settings: the fields as typed.
  AgentStartSettings typedStartSettings() const;

 private:
  void finishPendingEdits();
  void writeTrustedFields();
  void storeTypedField(QLineEdit* field);
  static QString passwordStandIn();

  TypedFieldsHooks hooks_;
  const SettingsWidgets& w_;
  Trust trust_;
  std::set<QLineEdit*> pendingEdits_;  // typed fields whose value is not stored yet
  std::string storedPassword_;         // behind the password field's stand-in
  static constexpr int kPasswordStandInLength = 12;
  static constexpr char16_t kPasswordStandInCharacter = u'\uF8FF';  // never typed: a private-use character
};

// The tag of a pop-up's chosen item; -1 when none is.
int tagOf(const QComboBox* popup);
void selectTag(QComboBox* popup, int tag);

}  // namespace ha
