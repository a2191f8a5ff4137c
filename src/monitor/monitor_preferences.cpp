/*
 * Gives typed access to one preference domain in a per-user folder. Getters ask the domain for one
 * type and turn an absent answer into the default or nullopt. Setters end in store, which passes
 * an empty optional on as the key's removal. No value is cached in this class.
 */
#include "monitor/monitor_preferences.h"

#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "base/console_log.h"
#include "helper/preference_scope.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

namespace {

// These strings name the stored values, uneven endings ("key", "Key") included; respelling one
// would leave what users have already saved unread.
constexpr const char* kIgnoredUpdateVersionKey = "prefIgnoredUpdateVersionkey";
constexpr const char* kCustomDownloadFolderKey = "prefCustomDownloadFolderKey";
constexpr const char* kUpdateLastCheckedDateKey = "prefUpdateLastCheckedDatekey";
constexpr const char* kLastAlertedErrorDateKey = "prefLastAlertedErrorDatekey";
constexpr const char* kDontCheckForFullDiskAccessKey = "DontCheckForFullDiskAccess";

}  // namespace

MonitorPreferences::MonitorPreferences(std::string folder) : domain_(kMonitorPreferenceDomain, std::move(folder)) {}

std::string MonitorPreferences::defaultFolder() {
  // The session's home, as every desktop program of the user takes it; the account's when
  // the session names none.
  const char* home = secure_getenv("HOME");
  // An unset, empty or relative HOME leads to the account's home, as does a program running
  // set-user-ID, where secure_getenv gives null. A user id without an account leaves "/" as the
  // base.
  if (home && home[0] == '/') return std::string(home) + kUserPreferencesSubfolder;
  auto account = accountById(getuid());
  return (account ? account->home : std::string("/")) + kUserPreferencesSubfolder;
}

bool MonitorPreferences::boolean(const char* key, bool fallback) {
  // Only a boolean (or a number) counts: a string keeps the default.
  return domain_.booleanValue(key).value_or(fallback);
}

bool MonitorPreferences::automaticallyCheckForUpdates() { return boolean(kAutomaticallyCheckForUpdatesKey, true); }
bool MonitorPreferences::postNotifications() { return boolean(kPostNotificationsKey, false); }
bool MonitorPreferences::dontCheckForFullDiskAccess() { return boolean(kDontCheckForFullDiskAccessKey, false); }

std::optional<std::string> MonitorPreferences::ignoredUpdateVersion() { return domain_.stringValue(kIgnoredUpdateVersionKey); }
void MonitorPreferences::setIgnoredUpdateVersion(const std::optional<std::string>& v) { setString(kIgnoredUpdateVersionKey, v); }
std::optional<std::string> MonitorPreferences::customDownloadFolder() { return domain_.stringValue(kCustomDownloadFolderKey); }
void MonitorPreferences::setCustomDownloadFolder(const std::optional<std::string>& f) { setString(kCustomDownloadFolderKey, f); }
std::optional<double> MonitorPreferences::updateLastCheckedDate() { return domain_.dateValue(kUpdateLastCheckedDateKey); }
void MonitorPreferences::setUpdateLastCheckedDate(std::optional<double> d) { setDate(kUpdateLastCheckedDateKey, d); }
std::optional<double> MonitorPreferences::lastAlertedErrorDate() { return domain_.dateValue(kLastAlertedErrorDateKey); }
void MonitorPreferences::setLastAlertedErrorDate(std::optional<double> d) { setDate(kLastAlertedErrorDateKey, d); }

void MonitorPreferences::setDontCheckForFullDiskAccess(bool dontCheck) {
  // False is written out rather than removing the key; both read back the same because the
  // getter's fallback is false.
  store(kDontCheckForFullDiskAccessKey, Value::boolean(dontCheck));
}

void MonitorPreferences::store(const char* key, std::optional<Value> value) {
  std::string why;
  // A failed write is logged and goes no further: the setters return nothing, so their callers
  // cannot tell.
  if (!domain_.setValue(key, std::move(value), &why)) logf("Cannot store the monitor preference %s: %s", key, why.c_str());
}

void MonitorPreferences::setString(const char* key, const std::optional<std::string>& text) {
  // An empty string is still a value and is passed on as one; nullopt is what removes the key.
  store(key, text ? std::optional(Value(*text)) : std::nullopt);
}

void MonitorPreferences::setDate(const char* key, std::optional<double> date) {
  // The test is for presence, not for zero: 0.0 is stored as the date 2001-01-01 UTC.
  store(key, date ? std::optional(Value::date(*date)) : std::nullopt);
}

}  // namespace ha
