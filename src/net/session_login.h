#pragma once
// A session's login, held once: its command session keeps it (the server's login gate asks
// it on every request), and the agent's books read it from the connection. Its lock is a
// leaf: held for a few field accesses, never across a call out, never with another
// session's.
#include <optional>
#include <string>

#include "base/mutex.h"

namespace ha {

enum class SessionLogin {
  Never,      // not logged in yet: no duration, no recent-sessions entry
  LoggedIn,   // an end now is an abnormal one
  LoggedOut,  // logged out, or reclaimed by another connection
};

class SessionReclaim;

class LoginState {
 public:
  struct Account {
    SessionLogin state = SessionLogin::Never;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };

  SessionLogin state() const;
  bool loggedIn() const { return state() == SessionLogin::LoggedIn; }
  // A copy of all three, for a comparison with another session's (a reclaim).
  Account account() const;
  std::optional<std::string> userName() const;
  std::optional<std::string> password() const;
  // An accepted login; recording the same one twice changes nothing.
  void logIn(const std::string& user, const std::string& password);
  // A logout, or the session moved to another connection. A session that never logged in
  // stays so.
  void logOut();

 private:
  friend class SessionReclaim;  // names mutex_ in its lock order
  mutable Mutex mutex_;
  Account account_ GUARDED_BY(mutex_);
};

}  // namespace ha
