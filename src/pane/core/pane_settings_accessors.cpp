// The typed accessors of the settings store: each key's accepted type, default and limit.
#include <sys/stat.h>

#include <algorithm>

#include "agent/settings/agent_name.h"
#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "base/plist.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

namespace {

// Floors and defaults do different work: the floor lifts a stored number that is too low, the
// default stands in when no number was read.
constexpr uint16_t kMinimumListLimit = 5;
constexpr uint16_t kDefaultListLimit = 10;
constexpr uint16_t kMinimumKeyBits = 512;
constexpr uint16_t kDefaultKeyBits = 1024;
constexpr float kDefaultClientTimeout = 180.0f;

// Folds an absent key and a failed read into nothing, so getters built on it give their default in
// both cases. Getters that store something when a key is absent must look at the outcome
// themselves, or a failed read would set off a write.
std::optional<Value> valueOf(const PreferenceRead& read) {
  if (read.outcome != PreferenceRead::Outcome::Value) return std::nullopt;
  return read.value;
}

// With a floor of 5 and a default of 10, a stored 3 gives 5, a stored 20 gives 20 and nothing
// gives 10. The comparison is made on the signed number before the cast, so -1 gives 5 and not
// 65535.
uint16_t atLeast(std::optional<int32_t> stored, uint16_t minimum, uint16_t fallback) {
  if (!stored) return fallback;
  return *stored < minimum ? minimum : uint16_t(*stored);
}

}  // namespace

// Numbers are integers or reals; a boolean is not one.
std::optional<int32_t> PaneSettingsStore::numberOf(const std::string& key) {
  auto v = valueOf(readPreference(key));
  if (!v || !(v->isInteger() || v->isReal())) return std::nullopt;
  return v->intValue();
}

// Strict about the type: a stored number 1 is not a boolean, gives nothing and leaves the caller
// with its default.
std::optional<bool> PaneSettingsStore::booleanOf(const std::string& key) {
  auto v = valueOf(readPreference(key));
  if (!v || !v->isBoolean()) return std::nullopt;
  return v->boolValue();
}

std::optional<std::string> PaneSettingsStore::stringOf(const std::string& key) {
  auto v = valueOf(readPreference(key));
  if (!v || !v->isString()) return std::nullopt;
  return v->stringValue();
}

std::optional<Value::Array> PaneSettingsStore::arrayOf(const std::string& key) {
  auto v = valueOf(readPreference(key));
  if (!v || !v->isArray()) return std::nullopt;
  return v->arrayValue();
}

void PaneSettingsStore::writeInteger(const std::string& key, int32_t value) { writePreference(key, Value(value)); }
void PaneSettingsStore::writeBoolean(const std::string& key, bool value) { writePreference(key, Value::boolean(value)); }
// Nothing and an empty string differ: the first passes no value to writePreference, the second
// stores an empty string.
void PaneSettingsStore::writeString(const std::string& key, const std::optional<std::string>& value) {
  writePreference(key, value ? std::optional<Value>(Value(*value)) : std::nullopt);
}

// A stored type wins. Without one the type follows from the port: 5000 gives 1, while 0 or no port
// gives 0.
uint16_t PaneSettingsStore::preferencePortType() {
  if (auto type = numberOf(prefkey::kPortType)) return uint16_t(*type);
  auto port = numberOf(prefkey::kPort);
  return port && *port != 0 ? 1 : 0;
}
void PaneSettingsStore::setPreferencePortType(uint16_t type) { writeInteger(prefkey::kPortType, type); }

// 0 means that no port is stored, that it could not be read, or that it is 0; preferencePortType
// treats these alike too.
uint16_t PaneSettingsStore::preferencePort() { return uint16_t(numberOf(prefkey::kPort).value_or(0)); }
void PaneSettingsStore::setPreferencePort(uint16_t port) { writeInteger(prefkey::kPort, port); }

// The default name is worked out on every call and not stored, so it follows a change of the
// computer's name. A stored empty name is returned as it is. The start check must not take its
// name from here, since it needs an unset name to stay empty.
std::string PaneSettingsStore::preferenceAgentName() {
  if (auto name = stringOf(prefkey::kAgentName)) return *name;
  return defaultAgentName(options_.computerName(), options_.hostAddresses());
}
void PaneSettingsStore::setPreferenceAgentName(const std::string& name) { writeString(prefkey::kAgentName, name); }

uint16_t PaneSettingsStore::preferenceRecentConnectionsLimit() {
  return atLeast(numberOf(prefkey::kRecentConnectionsLimit), kMinimumListLimit, kDefaultListLimit);
}
// Stores the number as given. The floor applies on reading only, so a 2 written here reads back as
// 5.
void PaneSettingsStore::setPreferenceRecentConnectionsLimit(uint16_t limit) {
  writeInteger(prefkey::kRecentConnectionsLimit, limit);
}

// Same floor and default as the connections limit: a stored 4 gives 5, nothing stored gives 10.
uint16_t PaneSettingsStore::preferenceRecentErrorsLimit() {
  return atLeast(numberOf(prefkey::kRecentErrorsLimit), kMinimumListLimit, kDefaultListLimit);
}
void PaneSettingsStore::setPreferenceRecentErrorsLimit(uint16_t limit) { writeInteger(prefkey::kRecentErrorsLimit, limit); }

// Does not use numberOf, which gives whole numbers: a stored 2.5 stays 2.5. There is no floor, so
// a stored 0 comes back as 0.
float PaneSettingsStore::preferenceClientTimeout() {
  auto v = valueOf(readPreference(prefkey::kClientTimeout));
  if (!v || !(v->isInteger() || v->isReal())) return kDefaultClientTimeout;
  return float(v->doubleValue());
}
void PaneSettingsStore::setPreferenceClientTimeout(float seconds) {
  writePreference(prefkey::kClientTimeout, Value(seconds));
}

bool PaneSettingsStore::preferenceRequireSecureConnections() {
  return booleanOf(prefkey::kRequireSecureConnections).value_or(false);
}
void PaneSettingsStore::setPreferenceRequireSecureConnections(bool require) {
  writeBoolean(prefkey::kRequireSecureConnections, require);
}

// A number whose low byte is not zero; older writers stored a boolean object, which is
// not a number and reads as the default.
bool PaneSettingsStore::preferenceBackwardsCompatibleSecurity() {
  auto v = numberOf(prefkey::kBackwardsCompatibleSecurity);
  // 1 and -1 read as true, 0 and 256 as false, since the low byte of 256 is zero. With no number
  // stored the answer is true.
  return v ? (uint32_t(*v) & 0xFF) != 0 : true;
}
void PaneSettingsStore::setPreferenceBackwardsCompatibleSecurity(bool compatible) {
  // Must be written as an integer: the getter passes over a boolean, so a stored boolean false
  // would read back as true.
  writeInteger(prefkey::kBackwardsCompatibleSecurity, compatible ? 1 : 0);
}

bool PaneSettingsStore::preferenceUseVolumeWhitelist() { return booleanOf(prefkey::kUseVolumeWhitelist).value_or(false); }
void PaneSettingsStore::setPreferenceUseVolumeWhitelist(bool use) { writeBoolean(prefkey::kUseVolumeWhitelist, use); }

// An absent key, a value of another type and a failed read all give an empty list.
Value::Array PaneSettingsStore::preferenceVolumeWhitelist() { return arrayOf(prefkey::kVolumeWhitelist).value_or(Value::Array{}); }
void PaneSettingsStore::setPreferenceVolumeWhitelist(const Value::Array& entries) {
  writePreference(prefkey::kVolumeWhitelist, Value(entries));
}

// The legacy "Default_User_Path" of the public tunables, when it names an existing folder
// other than the standard one.
std::optional<std::string> PaneSettingsStore::legacyDefaultUserPath() {
  // The tunables are read from their own file, not through readPreference. A missing file, a
  // missing entry and an entry that is not a string all end in nothing.
  auto tunables = readPropertyListFile(options_.publicTunablesPath);
  const Value* entry = tunables ? tunables->find("Default_User_Path") : nullptr;
  if (!entry || !entry->isString() || entry->stringValue() == kStandardUserPath) return std::nullopt;
  struct stat st;
  // stat() follows links, so a link to a folder is accepted.
  if (stat(entry->stringValue().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return entry->stringValue();
}

// Reading may write. When the key is absent and a usable legacy path exists, that path is taken
// over into the store and the answer is true; later calls then find the stored value. A failed
// read answers false and takes nothing over, because it does not show that the key is absent.
bool PaneSettingsStore::preferenceUseDefaultUserPath() {
  PreferenceRead read = readPreference(prefkey::kUseDefaultUserPath);
  if (read.outcome == PreferenceRead::Outcome::Value) return read.value.isBoolean() && read.value.boolValue();
  if (read.outcome == PreferenceRead::Outcome::Failed) return false;
  auto legacy = legacyDefaultUserPath();
  if (!legacy) return false;
  // The path is written before the switch, so the switch is not turned on ahead of the path it
  // refers to.
  setPreferenceDefaultUserPath(*legacy);
  setPreferenceUseDefaultUserPath(true);
  return true;
}
void PaneSettingsStore::setPreferenceUseDefaultUserPath(bool use) { writeBoolean(prefkey::kUseDefaultUserPath, use); }

// The counterpart of preferenceUseDefaultUserPath: whichever of the two getters first finds its
// key absent, with a usable legacy path at hand, stores both keys. A caller that only wants to
// show the path can therefore cause two writes.
std::string PaneSettingsStore::preferenceDefaultUserPath() {
  PreferenceRead read = readPreference(prefkey::kDefaultUserPath);
  // A stored value that is not a string gives the standard path, and the legacy one is not
  // consulted: the key is present.
  if (read.outcome == PreferenceRead::Outcome::Value)
    return read.value.isString() ? read.value.stringValue() : kStandardUserPath;
  if (read.outcome == PreferenceRead::Outcome::Failed) return kStandardUserPath;
  auto legacy = legacyDefaultUserPath();
  if (!legacy) return kStandardUserPath;
  setPreferenceDefaultUserPath(*legacy);
  setPreferenceUseDefaultUserPath(true);
  return *legacy;
}
void PaneSettingsStore::setPreferenceDefaultUserPath(const std::string& path) {
  writeString(prefkey::kDefaultUserPath, path);
}

bool PaneSettingsStore::preferenceUseDirectoryServices() { return booleanOf(prefkey::kUseDirectoryServices).value_or(false); }
void PaneSettingsStore::setPreferenceUseDirectoryServices(bool use) { writeBoolean(prefkey::kUseDirectoryServices, use); }

bool PaneSettingsStore::preferenceLimitToDomains() { return booleanOf(prefkey::kLimitToDomains).value_or(false); }
void PaneSettingsStore::setPreferenceLimitToDomains(bool limit) { writeBoolean(prefkey::kLimitToDomains, limit); }

// As with the volume list, nothing usable in the store reads as an empty list.
Value::Array PaneSettingsStore::preferenceDirectoryServicesDomains() {
  return arrayOf(prefkey::kDirectoryServicesDomains).value_or(Value::Array{});
}
void PaneSettingsStore::setPreferenceDirectoryServicesDomains(const Value::Array& domains) {
  writePreference(prefkey::kDirectoryServicesDomains, Value(domains));
}

// A stored 256 is lifted to 512, a stored 2048 is kept, and 1024 is used when no number is stored.
uint16_t PaneSettingsStore::preferenceEncryptionStrength() {
  return atLeast(numberOf(prefkey::kEncryptionStrength), kMinimumKeyBits, kDefaultKeyBits);
}
void PaneSettingsStore::setPreferenceEncryptionStrength(uint16_t bits) { writeInteger(prefkey::kEncryptionStrength, bits); }

bool PaneSettingsStore::preferenceConfigureRouter() { return booleanOf(prefkey::kConfigureRouter).value_or(false); }
void PaneSettingsStore::setPreferenceConfigureRouter(bool configure) { writeBoolean(prefkey::kConfigureRouter, configure); }

// 0 is the answer when no number was read.
uint16_t PaneSettingsStore::preferenceWANPort() { return uint16_t(numberOf(prefkey::kWANPort).value_or(0)); }
void PaneSettingsStore::setPreferenceWANPort(uint16_t port) { writeInteger(prefkey::kWANPort, port); }

bool PaneSettingsStore::preferenceUseDynamicDNS() { return booleanOf(prefkey::kUseDynamicDNS).value_or(false); }
void PaneSettingsStore::setPreferenceUseDynamicDNS(bool use) { writeBoolean(prefkey::kUseDynamicDNS, use); }

uint16_t PaneSettingsStore::preferenceDynamicDNSService() {
  // Negative numbers become 0 before the cast, which would otherwise turn -1 into 65535.
  return uint16_t(std::max(numberOf(prefkey::kDynamicDNSService).value_or(0), 0));
}
void PaneSettingsStore::setPreferenceDynamicDNSService(uint16_t service) {
  writeInteger(prefkey::kDynamicDNSService, service);
}

// Has no default: an unset host name gives nothing, while a stored empty one gives an empty
// string.
std::optional<std::string> PaneSettingsStore::preferenceDynamicDNSHostName() { return stringOf(prefkey::kDynamicDNSHostName); }
void PaneSettingsStore::setPreferenceDynamicDNSHostName(const std::string& hostName) {
  writeString(prefkey::kDynamicDNSHostName, hostName);
}

std::optional<std::string> PaneSettingsStore::preferenceIgnoredUpdateVersion() {
  return stringOf(prefkey::kIgnoredUpdateVersion);
}
// Passing nothing clears the choice, where an empty string would be stored as a value.
void PaneSettingsStore::setPreferenceIgnoredUpdateVersion(const std::optional<std::string>& version) {
  writeString(prefkey::kIgnoredUpdateVersion, version);
}

std::optional<std::string> PaneSettingsStore::preferenceCustomDownloadFolder() {
  return stringOf(prefkey::kCustomDownloadFolder);
}
void PaneSettingsStore::setPreferenceCustomDownloadFolder(const std::optional<std::string>& folder) {
  writeString(prefkey::kCustomDownloadFolder, folder);
}

// Only a read that answered may lead to a new identifier: a passing failure would
// otherwise give the agent another identity.
std::string PaneSettingsStore::preferenceAgentID() {
  PreferenceRead read = readPreference(prefkey::kAgentID);
  // An empty string tells the caller that no identifier is known at present; nothing is written.
  if (read.outcome == PreferenceRead::Outcome::Failed) return {};
  // A stored value that is not a string counts as no identifier and is replaced by a new one
  // below.
  if (read.outcome == PreferenceRead::Outcome::Value && read.value.isString()) return read.value.stringValue();
  std::string id = options_.makeGUID();
  writeString(prefkey::kAgentID, id);
  return id;
}

// The count starts at the beginning of 2001, not 1970, so a Unix time needs 978307200 taken off
// first.
void PaneSettingsStore::setPreferenceUpdateLastCheckedDate(double secondsSince2001) {
  writePreference(prefkey::kUpdateLastCheckedDate, Value::date(secondsSince2001));
}
// Only records whether the agent is to run; loading or unloading its job is left to AgentSwitch.
void PaneSettingsStore::setPreferenceAgentStatus(bool run) { writeBoolean(prefkey::kAgentStatus, run); }

// Opened on first use and then kept for the life of the store. The settings reached through it
// live in the monitor's own domain and bypass readPreference and writePreference.
PreferenceDomain& PaneSettingsStore::monitorDomain() {
  if (!monitorDomain_) monitorDomain_.emplace(kMonitorPreferenceDomain, options_.monitorPreferencesFolder);
  return *monitorDomain_;
}

// On unless a boolean false is stored: an absent key or a value of another type reads as true.
bool PaneSettingsStore::preferenceAutomaticallyCheckForUpdates() {
  auto v = monitorDomain().copyValue(kAutomaticallyCheckForUpdatesKey);
  return v && v->isBoolean() ? v->boolValue() : true;
}
void PaneSettingsStore::setPreferenceAutomaticallyCheckForUpdates(bool check) {
  // A failure is logged and not reported to the caller; synchronize() runs in either case.
  if (std::string why; !monitorDomain().setValue(kAutomaticallyCheckForUpdatesKey, Value::boolean(check), &why))
    logf("Cannot store the monitor preference %s: %s", kAutomaticallyCheckForUpdatesKey, why.c_str());
  monitorDomain().synchronize();
}

// The default is the reverse of the update check's: only a stored boolean true turns notifications
// on.
bool PaneSettingsStore::preferencePostNotifications() {
  auto v = monitorDomain().copyValue(kPostNotificationsKey);
  return v && v->isBoolean() && v->boolValue();
}
void PaneSettingsStore::setPreferencePostNotifications(bool post) {
  if (std::string why; !monitorDomain().setValue(kPostNotificationsKey, Value::boolean(post), &why))
    logf("Cannot store the monitor preference %s: %s", kPostNotificationsKey, why.c_str());
  monitorDomain().synchronize();
}

}  // namespace ha
