#pragma once
// The login check and its back-off.
//
// Clients send the user name and the password in digest form (credentials.h). Each failed
// login raises the failure count of its source (an IPv4 address or an IPv6 /64, see
// net/peer_source.h) and then waits 0.1 second per failure of that source, 3 seconds at
// most (30 failures); a good login from the source resets its count. The next attempt of a
// source begins only once the back-off of its last failure has passed, so parallel
// connections from one source take their turns, while other sources are never delayed.
// The agent-wide counts (consecutive failures, failures and logins since start-up) are kept
// as well, for the running summary.
//
// Locks: the comparison itself runs under the checker's login lock, one check at a time, in
// constant time. No back-off is slept under any lock. The agent lock must not be held when
// check() is called; lock order is login lock, then agent lock, as in the onRefused
// callback.
//
// When the agent stops, stopWaiting() ends the back-offs: they would otherwise hold its
// command threads past the time the agent has to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/agent_lock.h"
#include "agent/credentials.h"
#include "base/mutex.h"

namespace ha {

class LoginChecker {
 public:
  using Duration = std::chrono::nanoseconds;
  using Sleeper = std::function<void(Duration)>;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  static constexpr uint32_t kBackoffCap = 30;  // failures; 3 seconds
  static constexpr Duration kBackoffStep = std::chrono::milliseconds(100);

  // The wait after the given number of consecutive failures.
  static Duration backoffFor(uint32_t consecutiveFailures);

  // Sources remembered at most; past it those whose back-off has passed are forgotten.
  static constexpr size_t kSourceMemory = 4096;

  // `sleeper` waits for the back-off and `now` reads the clock it runs on (tests pass their
  // own clock); by default the thread sleeps on the steady clock until the back-off is over
  // or stopWaiting() is called.
  explicit LoginChecker(CredentialStore& store, Sleeper sleeper = {}, Now now = {});

  struct Outcome {
    bool accepted = false;
    uint32_t consecutiveFailures = 0;  // of this source, after this check
    Duration backoff{};                // waited before returning, unless stopping
    // The reading the check used: on success, the session's credentials and payload seed.
    std::shared_ptr<const CredentialSnapshot> credentials;
  };

  // Waits until the source's last back-off has passed, then compares the client's digest
  // forms with the stored account's in constant time. A refused login runs onRefused
  // (under the login lock, before the wait: the agent records the failure there, taking
  // its own lock) and then waits out the source's back-off, with no lock held.
  Outcome check(std::string_view source, std::string_view userDigest, std::string_view passwordDigest,
                const std::function<void(uint32_t consecutiveFailures)>& onRefused = {});
  // One source for every caller.
  Outcome check(std::string_view userDigest, std::string_view passwordDigest,
                const std::function<void(uint32_t consecutiveFailures)>& onRefused = {}) {
    return check("", userDigest, passwordDigest, onRefused);
  }

  // From now on refused logins return at once, and waits under way end. For good.
  void stopWaiting();

  uint32_t badLoginCount() const { return badLoginCount_.load(); }
  uint32_t aggregateBadLoginCount() const { return aggregateBadLoginCount_.load(); }
  uint32_t authSessionCounter() const { return authSessionCounter_.load(); }

 private:
  struct SourceState {
    uint32_t failures = 0;   // consecutive, capped at kBackoffCap
    TimePoint notBefore{};   // the source's next check begins no earlier
    bool checking = false;   // one check of the source at a time
  };
  // Waits for the source's turn and marks it checking.
  void awaitTurn(const std::string& source) EXCLUDES(sourcesMutex_);
  void forgetPassedSources(TimePoint now) REQUIRES(sourcesMutex_);

  CredentialStore& store_;
  Sleeper sleeper_;
  Now now_;
  std::stop_source stopWaits_;
  Mutex loginLock_ ACQUIRED_BEFORE(agentLock);
  Mutex sourcesMutex_ ACQUIRED_AFTER(loginLock_);
  std::condition_variable turnDone_;  // with sourcesMutex_
  std::unordered_map<std::string, SourceState> sources_ GUARDED_BY(sourcesMutex_);
  std::atomic<uint32_t> badLoginCount_{0};           // consecutive failures, changed under loginLock_
  std::atomic<uint32_t> aggregateBadLoginCount_{0};  // failures since start-up
  std::atomic<uint32_t> authSessionCounter_{0};      // good logins since start-up
};

// Equality of two texts whose time depends on neither's contents nor on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Logs the one start-up warning when clients may log in without encryption; true when it did.
bool warnIfUnencryptedLoginAllowed(bool allowsUnencryptedLogin);

}  // namespace ha
