#pragma once
// One logind "idle" inhibitor for all logged-in sessions together: taken when the first
// session logs in, released a while after the last one has ended (unless another logs in
// first, which keeps it). A client that never logs in causes no bus call at all, and the
// machine is only kept from idle sleep, never from a sleep that the user asks for.
//
// Every call may make a bus call (under the guard's own mutex): never call it while
// holding the agent lock.
#include <cstdint>
#include <functional>
#include <memory>

namespace ha {

class LoggedInSleepGuard {
 public:
  struct Hooks {
    std::function<uint32_t()> take;             // an inhibitor's ID, 0 when none could be had
    std::function<void(uint32_t)> release;
    // Runs the callback after the seconds (the main run loop's timer).
    std::function<void(double, std::function<void()>)> later;
  };
  static constexpr double kReleaseDelaySeconds = 30.0;

  explicit LoggedInSleepGuard(Hooks hooks, double releaseDelaySeconds = kReleaseDelaySeconds);
  // Releases what is held at once.
  ~LoggedInSleepGuard();
  LoggedInSleepGuard(const LoggedInSleepGuard&) = delete;
  LoggedInSleepGuard& operator=(const LoggedInSleepGuard&) = delete;

  // A session logged in; answers the ID held for all (0 when none could be had).
  uint32_t sessionLoggedIn();
  // A session that had logged in ended.
  void sessionEnded();

 private:
  struct State;
  std::shared_ptr<State> state_;
  double releaseDelaySeconds_;
};

}  // namespace ha
