#pragma once
// The dynamic-DNS schedule: a repeating timer that runs the provider's update, first after
// the start-up delay, then at the normal interval while updates succeed. A failure is
// retried once quietly after a short wait; if it fails again it is reported and retried
// at the error interval, reporting again only when the kind of failure changes; the first
// success after a report is reported as a recovery. Errors that retrying cannot mend (a
// refused account, an unknown host, abuse, a refused client) are reported once and stop
// the schedule for the rest of the run.
//
// Runs on the thread of its timers. The update call turns that thread's run loop, so the
// schedule guards against re-entry (updateInProgress(), which the agent's restart also
// waits on). updateInProgress() and allowsUpdates() may be read from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/network_service_timers.h"
#include "agent/recent_error_codes.h"

namespace ha {

class VLDDNSUpdater;
class RunLoop;

// Timer kinds.
enum class DDNSScheduleType { Startup = 0, Normal = 1, Error = 2 };
// The first failure after a success or the start, which is not reported.
inline constexpr int32_t kDDNSUnreportedFailure = int32_t(0x80000201u);

// The updater class of a provider tag, or nothing for an unknown tag.
std::optional<std::string> classNameFromServiceTag(uint16_t tag);
// An updater of that class on `loop`; null for an unknown tag.
std::unique_ptr<VLDDNSUpdater> makeDDNSUpdater(uint16_t tag, RunLoop& loop);

class DDNSSchedule {
 public:
  struct Intervals {
    double startupDelay = 60;
    double normal = 120;
    double error = 600;
    double initialErrorRetry = 60;
  };
  struct Account {
    std::string userName;
    std::string password;
  };
  // Runs one update: host, user, password -> the updater's status.
  using Update = std::function<int(const std::string&, const std::string&, const std::string&)>;
  struct Sources {
    Update update;  // null: no updater for the configured provider
    std::function<std::optional<Account>()> account;
    std::function<std::optional<std::string>()> hostName;
  };
  using ErrorRecorder = std::function<void(RecentError, const std::vector<std::string>&)>;

  DDNSSchedule(NetworkServiceTimers& timers, Intervals intervals, Sources sources, ErrorRecorder recordError);
  ~DDNSSchedule();
  DDNSSchedule(const DDNSSchedule&) = delete;
  DDNSSchedule& operator=(const DDNSSchedule&) = delete;

  // Starts the timer at the start-up delay.
  void start();
  void ddnsUpdateTimerFired();
  // Stops dynamic DNS for the rest of the run. An update in progress finishes, but its
  // result changes nothing.
  void shutdownDDNS();

  bool updateInProgress() const { return inProgress_.load(); }
  bool allowsUpdates() const { return allowUpdates_.load(); }
  int32_t lastDDNSUpdateStatus() const { return lastStatus_; }
  DDNSScheduleType scheduleType() const { return scheduleType_; }
  // The interval the timer repeats at; 0 when it is stopped.
  double timerInterval() const { return timer_ ? interval_ : 0; }

 private:
  int roundStatus();
  void succeeded();
  void failed(RecentError error);
  void stopWith(RecentError error);
  void runTimerAt(double seconds);

  NetworkServiceTimers& timers_;
  Intervals intervals_;
  Sources sources_;
  ErrorRecorder recordError_;

  std::atomic<bool> allowUpdates_{false};
  std::atomic<bool> inProgress_{false};
  NetworkServiceTimers::TimerId timer_ = 0;
  double interval_ = 0;
  DDNSScheduleType scheduleType_ = DDNSScheduleType::Startup;
  int32_t lastStatus_ = 0;
};

}  // namespace ha
