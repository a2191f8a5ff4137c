/*
 * Guards a session's login state, user and password with one mutex. Readers get copies, so nothing
 * they hold depends on the lock, and account() gives all three from the same moment.
 */
#include "net/session_login.h"

namespace ha {

SessionLogin LoginState::state() const {
  MutexLock g(mutex_);
  return account_.state;
}

LoginState::Account LoginState::account() const {
  MutexLock g(mutex_);
  return account_;
}

std::optional<std::string> LoginState::userName() const {
  MutexLock g(mutex_);
  return account_.user;
}

std::optional<std::string> LoginState::password() const {
  MutexLock g(mutex_);
  return account_.password;
}

void LoginState::logIn(const std::string& user, const std::string& password) {
  MutexLock g(mutex_);
  account_ = {SessionLogin::LoggedIn, user, password};
}

void LoginState::logOut() {
  MutexLock g(mutex_);
  // User and password are kept after a logout.
  if (account_.state != SessionLogin::Never) account_.state = SessionLogin::LoggedOut;
}

}  // namespace ha
