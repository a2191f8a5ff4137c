/*
 * Checks login digests against the stored credentials, one login at a time, and makes a source
 * that fails wait longer after each failure. check() claims the source's turn in awaitTurn(),
 * compares under loginLock_, then records the result in sources_ under sourcesMutex_ and gives the
 * turn back. A refused caller sleeps its back-off after both locks are released, so other sources
 * are not held up. Where both locks are needed, loginLock_ comes first. stopWaiting() ends the
 * waits for good.
 */
#include "agent/login_checker.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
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
  // Every byte is folded into diff with no early exit, so the time does not show where the digests
  // differ.
  for (size_t i = 0; i < da->size(); ++i) diff = uint8_t(diff | ((*da)[i] ^ (*db)[i]));
  return diff == 0;
}

LoginChecker::Duration LoginChecker::backoffFor(uint32_t consecutiveFailures) {
  return kBackoffStep * std::min(consecutiveFailures, kBackoffCap);
}

LoginChecker::LoginChecker(CredentialStore& store, Sleeper sleeper, Now now)
    : store_(store), sleeper_(std::move(sleeper)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!sleeper_) {
    sleeper_ = [stop = stopWaits_.get_token()](Duration d) {
      std::mutex m;
      std::condition_variable_any wakeUp;
      std::unique_lock lock(m);
      wakeUp.wait_for(lock, stop, d, [] { return false; });
    };
  }
}

void LoginChecker::stopWaiting() {
  stopWaits_.request_stop();
  // Taking the mutex means a thread that has just tested for a stop is already waiting when the
  // notification comes, so it cannot miss it.
  MutexLock g(sourcesMutex_);
  turnDone_.notify_all();
}

void LoginChecker::awaitTurn(const std::string& source) {
  MutexLock lock(sourcesMutex_);
  // The back-off waited out; a failure of the source meanwhile owes a new one.
  std::optional<TimePoint> waitedFor;
  for (;;) {
    // Looked up afresh on each pass, because another check may erase the entry while the mutex is
    // released for a wait or a sleep.
    SourceState& state = sources_[source];
    if (state.checking && !stopWaits_.stop_requested()) {
      lock.wait(turnDone_);
      continue;
    }
    const Duration owed = state.notBefore - now_();
    // A back-off is slept once: if notBefore has not moved past the one waited for, the turn is
    // taken even when the sleeper returned early. After a stop, callers go through without waiting
    // for a turn.
    if (owed <= Duration::zero() || (waitedFor && state.notBefore <= *waitedFor) || stopWaits_.stop_requested()) {
      state.checking = true;
      return;
    }
    waitedFor = state.notBefore;
    lock.unlock();
    sleeper_(owed);
    lock.lock();
  }
}

// Sources being checked or still owing a wait are kept, so the map can stay above kSourceMemory.
// Forgetting a source also drops its failure count.
void LoginChecker::forgetPassedSources(TimePoint now) {
  if (sources_.size() <= kSourceMemory) return;
  std::erase_if(sources_, [now](const auto& entry) { return !entry.second.checking && entry.second.notBefore <= now; });
}

LoginChecker::Outcome LoginChecker::check(std::string_view sourceKey, std::string_view userDigest,
                                          std::string_view passwordDigest,
                                          const std::function<void(uint32_t)>& onRefused) {
  const std::string source(sourceKey);
  awaitTurn(source);
  Outcome out;
  uint32_t sourceFailures = 0;
  try {
    MutexLock lock(loginLock_);
    out.credentials = store_.current();
    const CredentialSnapshot& stored = *out.credentials;
    // Both comparisons always run, so the time does not tell which part was wrong.
    const bool userMatches = constantTimeEquals(userDigest, stored.userNameDigest);
    const bool passwordMatches = constantTimeEquals(passwordDigest, stored.passwordDigest);
    out.accepted = stored.acceptsLogins() && userMatches && passwordMatches;
    {
      MutexLock g(sourcesMutex_);
      SourceState& state = sources_[source];
      const TimePoint now = now_();
      if (out.accepted) {
        state.failures = 0;
      } else {
        state.failures = std::min(state.failures + 1, kBackoffCap);
        // The third failure in a row owes three steps, added to the end of any wait still owed.
        state.notBefore = std::max(state.notBefore, now) + backoffFor(state.failures);
      }
      // Copied now, since forgetPassedSources() or the erase below may remove the entry that state
      // refers to.
      sourceFailures = state.failures;
      state.checking = false;
      forgetPassedSources(now);
      if (out.accepted) sources_.erase(source);
      turnDone_.notify_all();
    }
    if (out.accepted) {
      badLoginCount_.store(0);
      authSessionCounter_.fetch_add(1);
      return out;
    }
    // This count spans all sources and does not set the back-off. The separate load and store rely
    // on loginLock_ to keep other checks out.
    badLoginCount_.store(std::min(badLoginCount_.load() + 1, kBackoffCap));
    aggregateBadLoginCount_.fetch_add(1);
    out.consecutiveFailures = sourceFailures;
    out.backoff = backoffFor(sourceFailures);
    if (onRefused) onRefused(sourceFailures);
  } catch (...) {
    MutexLock g(sourcesMutex_);
    // If the mark stayed set after a throw, later checks from this source would wait until
    // stopWaiting().
    if (auto it = sources_.find(source); it != sources_.end()) it->second.checking = false;
    turnDone_.notify_all();
    throw;
  }
  if (!stopWaits_.stop_requested()) sleeper_(out.backoff);
  return out;
}

bool warnIfUnencryptedLoginAllowed(bool allowsUnencryptedLogin) {
  if (!allowsUnencryptedLogin) return false;
  logf("Warning: clients may log in without encryption; the login digests cross the network in plain.");
  return true;
}

}  // namespace ha
