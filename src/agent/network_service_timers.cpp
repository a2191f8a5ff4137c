/*
 * Both calls go straight to the borrowed run loop, whose own timer ids are handed back unchanged.
 */
#include "agent/network_service_timers.h"

#include "platform/run_loop.h"

namespace ha {

NetworkServiceTimers::TimerId RunLoopTimers::scheduleTimer(double seconds, bool repeats, std::function<void()> fn) {
  return loop_.scheduleTimer(seconds, repeats, std::move(fn));
}

void RunLoopTimers::cancelTimer(TimerId id) { loop_.cancelTimer(id); }

}  // namespace ha
