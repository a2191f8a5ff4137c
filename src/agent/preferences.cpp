/*
 * Turns the values of a preference domain into settings with defaults and bounds. Getters go
 * through the domain on each call and keep nothing in this object, so two calls may disagree when
 * a stored value changed in between. Some getters also write: a new agent identifier is stored
 * when it is made, and asking for either default-folder setting can start a migration that stores
 * both of its keys. Numbers are mostly read as 32 bits and then either clamped or cut to 16 bits,
 * two ways that treat a large stored number differently.
 */
#include "agent/preferences.h"

#include <algorithm>
#include <cmath>

#include "agent/settings/agent_name.h"
#include "base/console_log.h"
#include "base/plist.h"
#include "platform/file_utilities.h"
#include "platform/machine_specific.h"
#include "platform/preference_domain.h"

namespace ha {
namespace {

// A count read as 32 bits, raised to `minimum` and kept within 16 bits (a larger stored
// number must not wrap round to a small or negative limit).
uint16_t atLeast16(std::optional<int32_t> v, uint16_t fallback, uint16_t minimum) {
  if (!v) return fallback;
  // Clamping comes before the narrowing: 70000 gives 65535, where a bare cast would give 4464.
  // With a minimum of 5, both 3 and -1 give 5.
  return uint16_t(std::clamp<int32_t>(*v, minimum, UINT16_MAX));
}

}  // namespace

// The domain is held by reference and must outlive this object.
Preferences::Preferences(PreferenceDomain& domain, std::string publicTunablesPath,
                         std::function<std::string()> makeGUID)
    : domain_(domain), publicTunablesPath_(std::move(publicTunablesPath)), makeGUID_(std::move(makeGUID)) {
  // Calling an empty std::function throws, so the default maker is filled in before first use.
  if (!makeGUID_) makeGUID_ = &VLBMachineSpecific::generateGUID;
}

// Keeps a missing number apart from a stored 0, so that each caller can choose its own default.
std::optional<int32_t> Preferences::int32Value(const char* key) {
  auto v = domain_.numberValue(key);
  if (!v) return std::nullopt;
  return v->intValue();
}

std::string Preferences::preferenceAgentID() {
  if (auto id = domain_.stringValue(prefkey::kAgentID)) return *id;
  std::string id = makeGUID_();
  // The ID serves this run all the same; only the next run will make another.
  if (!domain_.setValue(prefkey::kAgentID, Value(id))) logError("Cannot store the agent ID %s", id.c_str());
  return id;
}

std::string Preferences::preferenceAgentName(const std::optional<std::string>& computerName,
                                             const std::vector<std::string>& hostAddresses) {
  if (auto name = domain_.stringValue(prefkey::kAgentName)) return *name;
  return defaultAgentName(computerName, hostAddresses);
}

// A stored type wins over the port: type 0 with port 5000 still means that the system chooses.
// Only without a stored type does the port decide, so 5000 alone gives 1.
uint16_t Preferences::preferencePortType() {
  if (auto type = int32Value(prefkey::kPortType)) return uint16_t(*type);
  auto port = int32Value(prefkey::kPort);
  return port && *port != 0 ? 1 : 0;
}

// A fixed type without a stored port also gives 0, so the result alone does not tell which of the
// two cases applied.
uint16_t Preferences::preferencePort() {
  if (preferencePortType() == 0) return 0;
  return uint16_t(int32Value(prefkey::kPort).value_or(0));
}

float Preferences::preferenceClientTimeout() {
  auto v = domain_.numberValue(prefkey::kClientTimeout);
  if (!v) return 180.0f;
  float seconds = float(v->doubleValue());
  // NaN must be caught before the clamp: its comparisons are all false, so std::clamp would hand
  // it back unchanged. Ordinary values are bounded, 5 becoming 30 and 20000 becoming 9999.
  if (std::isnan(seconds)) return 180.0f;
  return std::clamp(seconds, 30.0f, 9999.0f);
}

uint16_t Preferences::preferenceRecentConnectionsLimit() {
  return atLeast16(int32Value(prefkey::kRecentConnectionsLimit), 10, 5);
}

uint16_t Preferences::preferenceRecentErrorsLimit() {
  return atLeast16(int32Value(prefkey::kRecentErrorsLimit), 10, 5);
}

bool Preferences::preferenceRequireSecureConnections() {
  return domain_.booleanValue(prefkey::kRequireSecureConnections).value_or(false);
}

bool Preferences::preferenceBackwardsCompatibleSecurity() {
  auto v = int32Value(prefkey::kBackwardsCompatibleSecurity);
  // Only the low byte counts, so a stored 256 reads as NO and 257 as YES.
  return v ? (*v & 0xff) != 0 : true;
}

uint16_t Preferences::preferenceEncryptionStrength() {
  // A missing value gives 1024, but a stored 0 is raised to 512, not replaced by the default.
  return atLeast16(int32Value(prefkey::kEncryptionStrength), 1024, 512);
}

bool Preferences::preferenceUseVolumeWhitelist() {
  return domain_.booleanValue(prefkey::kUseVolumeWhitelist).value_or(false);
}

Value::Array Preferences::preferenceVolumeWhitelist() {
  return domain_.arrayValue(prefkey::kVolumeWhitelist).value_or(Value::Array{});
}

bool Preferences::preferenceUseDirectoryServices() {
  return domain_.booleanValue(prefkey::kUseDirectoryServices).value_or(false);
}

bool Preferences::preferenceLimitToDomains() { return domain_.booleanValue(prefkey::kLimitToDomains).value_or(false); }

Value::Array Preferences::preferenceDirectoryServicesDomains() {
  return domain_.arrayValue(prefkey::kDirectoryServicesDomains).value_or(Value::Array{});
}

bool Preferences::preferenceConfigureRouter() {
  return domain_.booleanValue(prefkey::kConfigureRouter).value_or(false);
}

bool Preferences::preferenceUseDynamicDNS() { return domain_.booleanValue(prefkey::kUseDynamicDNS).value_or(false); }

uint16_t Preferences::preferenceDynamicDNSService() {
  // Without the lower bound, a stored -1 would turn into 65535 in the cast.
  return uint16_t(std::max<int32_t>(int32Value(prefkey::kDynamicDNSService).value_or(0), 0));
}

std::optional<std::string> Preferences::preferenceDynamicDNSHostName() {
  return domain_.stringValue(prefkey::kDynamicDNSHostName);
}

uint16_t Preferences::preferenceWANPort() { return uint16_t(int32Value(prefkey::kWANPort).value_or(0)); }

uint16_t Preferences::preferenceLearnedWANPort() { return uint16_t(int32Value(prefkey::kLearnedWANPort).value_or(0)); }

std::optional<Value::Dictionary> Preferences::preferencePortMapping() {
  return domain_.dictionaryValue(prefkey::kPortMapping);
}

// Each early return means there is nothing to migrate and leaves the preferences untouched, so a
// later call with the key still missing reads the tunables file again.
std::optional<std::string> Preferences::migrateLegacyDefaultUserPath() {
  PlistReadLimits limits;
  limits.maxInputBytes = size_t(1) << 20;
  auto tunables = readPropertyListFile(publicTunablesPath_, nullptr, nullptr, limits);
  if (!tunables) return std::nullopt;
  const Value* legacy = tunables->find("Default_User_Path");
  if (!legacy || !legacy->isString()) return std::nullopt;
  const std::string& path = legacy->stringValue();
  // The standard folder is what the getter falls back to anyway, so it needs no stored copy.
  if (path == kStandardUserPath || !isExistingFolder(path)) return std::nullopt;
  std::string error;
  // Both keys go in with one call. Once they are stored, each getter finds its own key and no
  // longer comes here.
  if (!domain_.setValues(
          {{prefkey::kDefaultUserPath, Value(path)}, {prefkey::kUseDefaultUserPath, Value::boolean(true)}}, &error))
    logError("Preferences: cannot store the migrated default user folder: %s", error.c_str());
  else
    logf("Migrated the default user folder %s into the preferences.", path.c_str());
  // The folder is returned even when storing it failed: the caller still gets the legacy setting,
  // and the next call tries the migration again.
  return path;
}

bool Preferences::preferenceUseDefaultUserPath() {
  // The untyped read tells a value of the wrong type from a missing one: the former counts as NO,
  // and only the latter starts the migration.
  if (auto stored = domain_.copyValue(prefkey::kUseDefaultUserPath)) return stored->isNumber() && stored->boolValue();
  return migrateLegacyDefaultUserPath().has_value();
}

std::string Preferences::preferenceDefaultUserPath() {
  // As with the switch above, a stored value that is not a string gives the standard folder and
  // does not start the migration.
  if (auto stored = domain_.copyValue(prefkey::kDefaultUserPath))
    return stored->isString() ? stored->stringValue() : kStandardUserPath;
  return migrateLegacyDefaultUserPath().value_or(kStandardUserPath);
}

std::optional<Bytes> Preferences::preferenceDynamicDNSStatistics() {
  return domain_.dataValue(prefkey::kDynamicDNSStatistics);
}

// Prefers the value the domain already holds, which may be older than the file. While none is
// held, each call goes on to copyValue.
std::optional<Value> Preferences::cachedOrFirstRead(const char* key) {
  if (auto v = domain_.cachedValue(key)) return v;
  // Not read yet in this process, or missing: look at the file.
  return domain_.copyValue(key);
}

std::optional<Bytes> Preferences::preferenceStatistics() {
  auto v = cachedOrFirstRead(prefkey::kStatistics);
  // A value of another type is treated like a missing one.
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}

std::optional<double> Preferences::lastCrashReportedDate() {
  auto v = cachedOrFirstRead(prefkey::kLastCrashReportedDate);
  if (!v || !v->isDate()) return std::nullopt;
  return v->dateValue();
}

bool Preferences::setPreferenceWANPort(uint16_t port) {
  // Widened to a signed 32-bit number, so 65535 is stored as a positive number and the getter's
  // cast gives it back whole.
  return domain_.setValue(prefkey::kWANPort, Value(int32_t(port)));
}

bool Preferences::setPreferenceLearnedWANPort(uint16_t port) {
  return domain_.setValue(prefkey::kLearnedWANPort, Value(int32_t(port)));
}

bool Preferences::setPreferencePortMapping(const Value::Dictionary& mapping) {
  return domain_.setValue(prefkey::kPortMapping, Value(mapping));
}

bool Preferences::setPreferenceUseDefaultUserPath(bool use) {
  // Storing NO differs from storing nothing: the key is then present, which keeps the getter from
  // migrating the legacy folder.
  return domain_.setValue(prefkey::kUseDefaultUserPath, Value::boolean(use));
}

bool Preferences::setPreferenceDefaultUserPath(const std::string& path) {
  return domain_.setValue(prefkey::kDefaultUserPath, Value(path));
}

bool Preferences::setLastCrashReportedDate(double secondsSince2001) {
  // Stored as a date, because lastCrashReportedDate() ignores values of other types.
  return domain_.setValue(prefkey::kLastCrashReportedDate, Value::date(secondsSince2001));
}

}  // namespace ha
