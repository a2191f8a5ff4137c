#pragma once
// Timers on a clock the test advances by hand: advance() fires every timer that falls due,
// in time order, each at its own moment (a timer scheduled or cancelled by a callback
// counts from that moment).
#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>

#include "agent/network_service_timers.h"

namespace ha::test {

class VirtualTimers : public NetworkServiceTimers {
 public:
  TimerId scheduleTimer(double seconds, bool repeats, std::function<void()> fn) override {
    TimerId id = next_++;
    timers_[id] = {now_ + seconds, seconds, repeats, std::move(fn)};
    return id;
  }
  void cancelTimer(TimerId id) override { timers_.erase(id); }

  double now() const { return now_; }
  size_t pending() const { return timers_.size(); }
  // Moves the clock forward by `seconds`, firing what falls due on the way. A callback may
  // advance the clock itself (a call that turns the run loop).
  void advance(double seconds) {
    const double end = now_ + seconds;  // fixed now: nested advances do not stretch it
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.when <= end && (due == timers_.end() || it->second.when < due->second.when)) due = it;
      if (due == timers_.end()) break;
      now_ = due->second.when;
      std::function<void()> fn = due->second.fn;
      if (due->second.repeats)
        due->second.when += due->second.interval;
      else
        timers_.erase(due);
      fn();
    }
    now_ = std::max(now_, end);  // a callback may have moved the clock on by itself
  }

 private:
  struct Timer {
    double when;
    double interval;
    bool repeats;
    std::function<void()> fn;
  };
  double now_ = 0;
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

}  // namespace ha::test
