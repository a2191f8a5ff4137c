#pragma once
// The login check and its back-off.
//
// Clients send the user name and the password in digest form (credentials.h). Each failed
// login raises an agent-wide count of consecutive failures and then waits 0.1 second per
// failure, 3 seconds at most (30 failures); a good login resets the count.
//
// Locks: every check holds the checker's login lock from the comparison through the
// back-off, so failed logins on parallel connections wait for one another and the count
// stays agent-wide. The agent lock must NOT be held when check() is called (the back-off
// would stall every other agent operation); lock order is login lock, then agent lock, as
// in the onRefused callback.
//
// When the agent stops, stopWaiting() ends the back-offs: queued failures would otherwise
// hold its command threads for up to 3 seconds each, past the time the agent has to stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "agent/credentials.h"

namespace ha {

class LoginChecker {
 public:
  using Duration = std::chrono::nanoseconds;
  using Sleeper = std::function<void(Duration)>;

  static constexpr uint32_t kBackoffCap = 30;  // failures; 3 seconds
  static constexpr Duration kBackoffStep = std::chrono::milliseconds(100);

  // The wait after the given number of consecutive failures.
  static Duration backoffFor(uint32_t consecutiveFailures);

  // `sleeper` waits for the back-off (tests pass their own clock); by default the thread
  // sleeps until the back-off is over or stopWaiting() is called.
  explicit LoginChecker(CredentialStore& store, Sleeper sleeper = {});

  struct Outcome {
    bool accepted = false;
    uint32_t consecutiveFailures = 0;  // after this check
    Duration backoff{};                // waited before returning, unless stopping
    // The reading the check used: on success, the session's credentials and payload seed.
    std::shared_ptr<const CredentialSnapshot> credentials;
  };

  // Compares the client's digest forms with the stored account's in constant time. A
  // refused login runs onRefused (under the login lock, before the wait: the agent records
  // the failure there, taking its own lock) and then waits out the back-off.
  Outcome check(std::string_view userDigest, std::string_view passwordDigest,
                const std::function<void(uint32_t consecutiveFailures)>& onRefused = {});

  // From now on refused logins return at once, and waits under way end. For good.
  void stopWaiting() { stopWaits_.request_stop(); }

  uint32_t badLoginCount() const { return badLoginCount_.load(); }
  uint32_t aggregateBadLoginCount() const { return aggregateBadLoginCount_.load(); }
  uint32_t authSessionCounter() const { return authSessionCounter_.load(); }

 private:
  CredentialStore& store_;
  Sleeper sleeper_;
  std::stop_source stopWaits_;
  std::mutex loginLock_;
  std::atomic<uint32_t> badLoginCount_{0};           // consecutive failures, changed under loginLock_
  std::atomic<uint32_t> aggregateBadLoginCount_{0};  // failures since start-up
  std::atomic<uint32_t> authSessionCounter_{0};      // good logins since start-up
};

// Equality of two texts whose time depends on neither's contents nor on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Logs the one start-up warning when clients may log in without encryption; true when it did.
bool warnIfUnencryptedLoginAllowed(bool allowsUnencryptedLogin);

}  // namespace ha
