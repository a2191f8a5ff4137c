/*
 * Turns polkit's answers into one locked-or-unlocked flag: the interactive request and the silent
 * refresh share one question, and their results pass through one setter that notifies only on a
 * change.
 */
#include "pane/core/polkit_authorization.h"

#include <unistd.h>

#include "base/console_log.h"
#include "helper/helper_authorization.h"
#include "helper/helper_errors.h"

namespace ha {

PolkitAuthorization::PolkitAuthorization(std::string right) : right_(std::move(right)) {}

int PolkitAuthorization::ask(bool allowInteraction) {
  HelperCaller self{getpid(), getuid()};
  bool reached = false;
  std::string why;
  int result = askPolkit(self, right_.c_str(), allowInteraction, &reached, &why);
  if (!reached) {
    // Root passes only when polkit cannot be reached; once polkit answers, its result counts for
    // root too.
    if (getuid() == 0) return 0;
    logError("polkit cannot be asked for %s: %s", right_.c_str(), why.c_str());
    return kHelperAuthorizationUnreachable;
  }
  return result;
}

void PolkitAuthorization::setUnlocked(bool unlocked) {
  if (unlocked == unlocked_) return;
  // Stored before the callback runs, so a callback that asks isUnlocked() sees the new state.
  unlocked_ = unlocked;
  const auto& notify = unlocked ? didAuthorize : didDeauthorize;
  if (notify) notify();
}

int PolkitAuthorization::authorize() {
  if (unlocked_) return 0;
  int result = ask(true);
  setUnlocked(result == 0);
  return result;
}

void PolkitAuthorization::deauthorize() {
  if (!unlocked_) return;
  // Locks before the revocation is tried, so a failure there still leaves this object locked.
  setUnlocked(false);
  std::string why;
  if (!revokeKeptPolkitAuthorization(right_.c_str(), &why))
    logf("The kept authorization for %s stays until it expires: %s", right_.c_str(), why.c_str());
}

void PolkitAuthorization::updateStatus() { setUnlocked(ask(false) == 0); }

}  // namespace ha
