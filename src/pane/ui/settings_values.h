#pragma once
// The settings window's controls filled with the settings: unlocked (or where this user
// may read the settings' file) from the store, read off Qt's thread from one snapshot and
// shown when the read comes back; locked where
// only root reads them, with what is known without them (the agent's name and port while
// it runs, from its status file; the monitor's switches and login item) and the other
// controls shown as unknown.
//
// Qt's thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "pane/ui/typed_fields.h"

class QCheckBox;
class QDoubleSpinBox;
class QWidget;

namespace ha {

class PaneSettingsStore;
class TypedFields;
struct SettingsWidgets;

// The settings as one read found them, off Qt's thread: `known` while unlocked or where this
// user may read the settings' file; otherwise only the monitor's switches (the user's own).
struct StoredSettings {
  bool known = false;
  TypedFields::Trust trust;  // the fields whose read worked
  std::string agentName;
  uint16_t port = 0, portType = 0;
  std::optional<std::string> userName;
  std::string password;
  uint16_t encryptionStrength = 0;
  bool requireSecureConnections = false, backwardsCompatibleSecurity = false, configureRouter = false;
  uint16_t wanPort = 0;
  bool useDynamicDNS = false;
  uint16_t dynamicDNSService = 0;
  std::optional<std::string> dynamicDNSUserName, dynamicDNSPassword, dynamicDNSHostName;
  bool useVolumeWhitelist = false;
  Value::Array volumeWhitelist;
  bool useDefaultUserPath = false;
  std::string defaultUserPath;
  bool useDirectoryServices = false, limitToDomains = false;
  Value::Array directoryServicesDomains;
  bool checkForUpdates = false, postNotifications = false;
  uint16_t recentConnectionsLimit = 0, recentErrorsLimit = 0;
  float clientTimeout = 0;
  std::optional<double> lastChecked;  // seconds since 2001
};
// Answers from a snapshot the caller holds; `settingsKnown` false reads the monitor's
// switches only. It blocks (tool runs): off Qt's thread.
StoredSettings readStoredSettings(PaneSettingsStore& store, bool settingsKnown);

struct SettingsValuesHooks {
  TypedFields* fields = nullptr;
  QWidget* window = nullptr;
  QDoubleSpinBox* timeoutField = nullptr;
  std::function<std::string(const char* key)> text;
  std::string statusFilePath;
  std::function<bool()> monitorListed;  // the monitor's login item exists
  std::function<void(Value::Array volumes, Value::Array domains)> showStoredLists;
  std::function<void(std::optional<double> secondsSince2001)> showLastChecked;
};

class SettingsValues {
 public:
  SettingsValues(SettingsValuesHooks hooks, const SettingsWidgets& widgets);

  // The controls' values as read; while they are not known, what is known without them.
  void show(const StoredSettings& stored);
  // The time-out shows a value just read: its change is not the user's.
  bool showing() const { return showing_; }

 private:
  void showWhatIsKnownWhileLocked(const StoredSettings& stored);
  // The check boxes of the agent's settings (not the monitor's own).
  std::vector<QCheckBox*> settingsCheckBoxes() const;
  void showTimeout(double seconds, const std::string& unknownText);

  SettingsValuesHooks hooks_;
  const SettingsWidgets& w_;
  bool showing_ = false;
};

}  // namespace ha
