#pragma once
// The timers the router mapping and the dynamic-DNS schedule run on. The agent gives them
// its main run loop; tests give them a clock they advance by hand.
#include <cstdint>
#include <functional>

namespace ha {

class RunLoop;

class NetworkServiceTimers {
 public:
  using TimerId = uint64_t;  // 0 is never a timer
  virtual ~NetworkServiceTimers() = default;
  // Calls fn after `seconds`, and again every `seconds` when it repeats.
  virtual TimerId scheduleTimer(double seconds, bool repeats, std::function<void()> fn) = 0;
  // A cancelled timer never fires again; unknown ids are ignored.
  virtual void cancelTimer(TimerId id) = 0;
};

// Timers of a run loop.
class RunLoopTimers : public NetworkServiceTimers {
 public:
  explicit RunLoopTimers(RunLoop& loop) : loop_(loop) {}
  TimerId scheduleTimer(double seconds, bool repeats, std::function<void()> fn) override;
  void cancelTimer(TimerId id) override;

 private:
  RunLoop& loop_;
};

}  // namespace ha
