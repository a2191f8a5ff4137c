#include "agent/login_checker.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/console_log.h"
#include "base/general_cipher.h"

namespace ha {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Comparing fixed-size digests of the two texts hides their lengths and contents alike.
  const auto da = VLBGeneralCipher::hashData({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                             VLBGeneralCipher::kSchemeSHA256);
  const auto db = VLBGeneralCipher::hashData({reinterpret_cast<const uint8_t*>(b.data()), b.size()},
                                             VLBGeneralCipher::kSchemeSHA256);
  if (!da || !db || da->size() != db->size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < da->size(); ++i) diff = uint8_t(diff | ((*da)[i] ^ (*db)[i]));
  return diff == 0;
}

LoginChecker::Duration LoginChecker::backoffFor(uint32_t consecutiveFailures) {
  return kBackoffStep * std::min(consecutiveFailures, kBackoffCap);
}

LoginChecker::LoginChecker(CredentialStore& store, Sleeper sleeper) : store_(store), sleeper_(std::move(sleeper)) {
  if (!sleeper_) {
    sleeper_ = [stop = stopWaits_.get_token()](Duration d) {
      std::mutex m;
      std::condition_variable_any wakeUp;
      std::unique_lock lock(m);
      wakeUp.wait_for(lock, stop, d, [] { return false; });
    };
  }
}

LoginChecker::Outcome LoginChecker::check(std::string_view userDigest, std::string_view passwordDigest,
                                          const std::function<void(uint32_t)>& onRefused) {
  std::lock_guard lock(loginLock_);
  Outcome out;
  out.credentials = store_.current();
  const CredentialSnapshot& stored = *out.credentials;
  // Both comparisons always run, so the time does not tell which part was wrong.
  const bool userMatches = constantTimeEquals(userDigest, stored.userNameDigest);
  const bool passwordMatches = constantTimeEquals(passwordDigest, stored.passwordDigest);
  if (stored.acceptsLogins() && userMatches && passwordMatches) {
    badLoginCount_.store(0);
    authSessionCounter_.fetch_add(1);
    out.accepted = true;
    return out;
  }
  const uint32_t failures = std::min(badLoginCount_.load() + 1, kBackoffCap);
  badLoginCount_.store(failures);
  aggregateBadLoginCount_.fetch_add(1);
  out.consecutiveFailures = failures;
  out.backoff = backoffFor(failures);
  if (onRefused) onRefused(failures);
  if (!stopWaits_.stop_requested()) sleeper_(out.backoff);
  return out;
}

bool warnIfUnencryptedLoginAllowed(bool allowsUnencryptedLogin) {
  if (!allowsUnencryptedLogin) return false;
  logf("Warning: clients may log in without encryption; the login digests cross the network in plain.");
  return true;
}

}  // namespace ha
