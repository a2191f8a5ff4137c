#pragma once
// Tells when the wall clock is set (a jump, not the gradual slewing of time keeping) or the
// system time zone changes, so that local times cached by the process can be forgotten.
#include <functional>
#include <memory>

namespace ha {

class RunLoop;

// Where wall-clock jumps come from. The system's source is a timer armed so that setting
// the clock cancels it; tests give a source they can trigger themselves.
class ClockChangeSource {
 public:
  virtual ~ClockChangeSource() = default;
  // Readable when the clock was set; -1 when the source could not be made.
  virtual int fd() const = 0;
  // Called when fd() is readable. True when the clock was set; the source is then ready
  // for the next jump.
  virtual bool consume() = 0;
};

std::unique_ptr<ClockChangeSource> systemClockChangeSource();

class ClockWatch {
 public:
  enum class Change { Clock, TimeZone };
  using Handler = std::function<void(Change)>;

  ClockWatch();
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // Calls `handler` on `loop` after each clock jump and each change of the time-zone file
  // (SystemPath::TimeZoneFile): its link replaced, removed or created, or the zone file it
  // names rewritten. Bursts are reported once (~100 ms). `clock` null: the system's source.
  // False when neither kind of change can be watched; a half that cannot is logged.
  bool start(RunLoop& loop, Handler handler, std::unique_ptr<ClockChangeSource> clock = nullptr);
  // No handler runs after stop() returns (stop on the loop's thread).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ha
