#pragma once
// The settings window's controls that store their setting at once: the port and its type,
// security, the router and dynamic-DNS switches, the monitor's switches and limits, the
// client time-out, the default user path; with the alerts some changes call for (the
// firewall, port 0, settings that do not reach sessions already open). Each change is
// stored through the window's SettingsIO, off Qt's thread; what follows a change that had
// to be compared with the stored value first comes back as a continuation.
//
// Qt's thread only.
#include <QObject>
#include <functional>
#include <string>

class QDoubleSpinBox;
class QStackedWidget;
class QWidget;

namespace ha {

class SettingsIO;
class TypedFields;
struct AgentStartCheck;
struct AgentStartSettings;
struct SettingsWidgets;

struct SettingActionsHooks {
  SettingsIO* io = nullptr;
  TypedFields* fields = nullptr;
  QWidget* window = nullptr;  // parent of the folder chooser
  QStackedWidget* groups = nullptr;
  QDoubleSpinBox* timeoutField = nullptr;
  std::function<bool()> showingStoredValues;  // a read value is being shown, not changed
  // Whether the port as typed is one the agent cannot listen on (its error shows beside it).
  std::function<bool()> portRefused;
  std::function<int32_t()> activeConnectionsCount;
  std::function<void(const std::string& titleKey, const std::string& messageKey)> alert;
  std::function<void()> refreshControlStates;
};

class SettingActions : public QObject {
 public:
  // Connects each control to its action.
  SettingActions(SettingActionsHooks hooks, const SettingsWidgets& widgets);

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
  void defaultUserPathControlClicked();
  void configureRouterCheckboxClicked();
  void wanPortChanged();
  void dynamicDNSCheckboxClicked();
  void dynamicDNSServiceChanged();
  // The time-out's one control: its arrows, or a typed value when the edit ends.
  void timeoutValueChanged();

 private:
  void warnIfSessionsActive();

  SettingActionsHooks hooks_;
  const SettingsWidgets& w_;
};

}  // namespace ha
