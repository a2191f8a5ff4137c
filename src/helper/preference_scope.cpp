/*
 * Turns a user text and a host text into a folder and, where one is needed, the account whose
 * rights must write there. Accounts come from the system's user database through the reentrant
 * lookups and are copied out before the lookup buffer goes away.
 */
#include "helper/preference_scope.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/system_paths.h"

namespace ha {

namespace {

std::optional<UserAccount> fromEntry(int rc, const passwd* entry) {
  // The lookups report an unknown user as rc 0 with a null entry. A home that is not absolute is
  // refused, since it would resolve against the working directory.
  if (rc != 0 || !entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
  return UserAccount{entry->pw_uid, entry->pw_gid, entry->pw_name, entry->pw_dir};
}

std::vector<char> entryBuffer() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, hence the fallback size.
  return std::vector<char>(size > 0 ? size_t(size) : 16384);
}

std::optional<PreferenceScope> refuseScope(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<UserAccount> accountByName(const std::string& name) {
  passwd entry, *found = nullptr;
  auto buffer = entryBuffer();
  int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  return fromEntry(rc, found);
}

std::optional<UserAccount> accountById(uid_t uid) {
  passwd entry, *found = nullptr;
  auto buffer = entryBuffer();
  int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  return fromEntry(rc, found);
}

std::optional<PreferenceScope> preferenceScope(const std::string& userName, const std::string& hostName,
                                               std::string* why) {
  if (hostName != kPreferencesCurrentHost && hostName != kPreferencesAnyHost)
    return refuseScope(why, "preferences of host " + hostName + " are not kept here");
  if (userName == kPreferencesAnyUser) return PreferenceScope{SystemPaths::get(SystemPath::PrefsDir), std::nullopt};
  // The current user is the effective one at the time of the call, so the result depends on any
  // switch made before.
  std::optional<UserAccount> account =
      userName == kPreferencesCurrentUser ? accountById(geteuid()) : accountByName(userName);
  if (!account) return refuseScope(why, "no user " + userName);
  PreferenceScope scope{account->home + kUserPreferencesSubfolder, std::nullopt};
  // An account with user ID 0 leaves the owner empty, and performPreferenceTask then switches no
  // rights.
  if (account->uid != 0) scope.owner = account;
  return scope;
}

}  // namespace ha
