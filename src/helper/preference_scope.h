#pragma once
// Which preference file a helper request's "userName" and "hostName" name. Callers send the
// texts of the other platform's user and host constants, or a user name; both sides share
// the four texts below.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ha {

inline constexpr const char* kPreferencesAnyUser = "kCFPreferencesAnyUser";
inline constexpr const char* kPreferencesCurrentUser = "kCFPreferencesCurrentUser";
inline constexpr const char* kPreferencesCurrentHost = "kCFPreferencesCurrentHost";
inline constexpr const char* kPreferencesAnyHost = "kCFPreferencesAnyHost";

// A user's own preferences folder, below the home folder.
inline constexpr const char* kUserPreferencesSubfolder = "/.config/halvoagent/prefs";

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

std::optional<UserAccount> accountByName(const std::string& name);
std::optional<UserAccount> accountById(uid_t uid);

// Where a domain lives and whose rights write it.
struct PreferenceScope {
  std::string folder;
  std::optional<UserAccount> owner;  // nothing: root writes (the shared folder, root's own)
};

// The scope for `userName` and `hostName` as the tool (running as root) sees them: any user
// is the shared preferences folder; the current user is root; a user name is that user's
// folder. Only the current host or any host is served. Nothing (reason in *why) otherwise.
std::optional<PreferenceScope> preferenceScope(const std::string& userName, const std::string& hostName,
                                               std::string* why);

}  // namespace ha
