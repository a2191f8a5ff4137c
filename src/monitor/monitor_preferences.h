#pragma once
// The monitor's own preferences, in the current user's preferences folder (the settings
// application reads and writes two of them there too). Each getter takes only the type
// listed and otherwise gives the default; a setter given nothing removes the key.
#include <optional>
#include <string>

#include "platform/preference_domain.h"

namespace ha {

class MonitorPreferences {
 public:
  // The domain in `folder` (<home>/.config/halvoagent/prefs for the running user).
  explicit MonitorPreferences(std::string folder);
  // The running user's folder: under $HOME when it is an absolute path, else under the
  // account's home.
  static std::string defaultFolder();

  bool automaticallyCheckForUpdates();  // default true
  bool postNotifications();             // default false
  bool dontCheckForFullDiskAccess();    // default false

  std::optional<std::string> ignoredUpdateVersion();
  void setIgnoredUpdateVersion(const std::optional<std::string>& version);
  std::optional<std::string> customDownloadFolder();
  void setCustomDownloadFolder(const std::optional<std::string>& folder);
  std::optional<double> updateLastCheckedDate();  // seconds since 2001-01-01 UTC
  void setUpdateLastCheckedDate(std::optional<double> date);
  std::optional<double> lastAlertedErrorDate();
  void setLastAlertedErrorDate(std::optional<double> date);
  void setDontCheckForFullDiskAccess(bool dontCheck);

 private:
  bool boolean(const char* key, bool fallback);
  void store(const char* key, std::optional<Value> value);
  void setString(const char* key, const std::optional<std::string>& text);
  void setDate(const char* key, std::optional<double> date);

  PreferenceDomain domain_;
};

}  // namespace ha
