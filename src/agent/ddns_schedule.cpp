/*
 * Decides when the next dynamic DNS update runs and which results are recorded as errors. Each
 * timer firing runs one round: roundStatus() gathers account and host name and calls the updater,
 * kStatusRows sorts the status into success, stop or failure, and the matching method picks the
 * next interval or shuts the schedule down. lastStatus_ remembers what has been reported, so a
 * lasting fault is recorded once. inProgress_ keeps rounds from overlapping and settles who
 * releases the updater.
 */
#include "agent/ddns_schedule.h"

#include "agent/ddns/ddns_dyndns_updater.h"
#include "agent/ddns/ddns_freedns_updater.h"
#include "agent/ddns/ddns_noip_updater.h"
#include "agent/ddns/ddns_updater.h"
#include "base/console_log.h"

namespace ha {
namespace {

struct ProviderRow {
  uint16_t tag;
  const char* className;
  std::unique_ptr<VLDDNSUpdater> (*make)(RunLoop&);
};

const ProviderRow kProviders[] = {
    {0, "VLDDNSDynDNSUpdater",
     [](RunLoop& l) -> std::unique_ptr<VLDDNSUpdater> { return std::make_unique<VLDDNSDynDNSUpdater>(l); }},
    {1, "VLDDNSFreeDNSUpdater",
     [](RunLoop& l) -> std::unique_ptr<VLDDNSUpdater> { return std::make_unique<VLDDNSFreeDNSUpdater>(l); }},
    {4, "VLDDNSNoIPUpdater",
     [](RunLoop& l) -> std::unique_ptr<VLDDNSUpdater> { return std::make_unique<VLDDNSNoIPUpdater>(l); }},
};

const ProviderRow* providerRow(uint16_t tag) {
  for (const auto& row : kProviders)
    if (row.tag == tag) return &row;
  return nullptr;
}

// What a round's status means for the schedule.
enum class Outcome { Success, Stop, Failure };
struct StatusRow {
  int status;
  Outcome outcome;
  RecentError error;
};
const StatusRow kStatusRows[] = {
    {kDDNSUpdated, Outcome::Success, RecentError::DDNSRecoverable},
    {kDDNSNoChange, Outcome::Success, RecentError::DDNSRecoverable},
    {kDDNSBadAuthorization, Outcome::Stop, RecentError::DDNSBadAuthorization},
    {kDDNSNotFullyQualified, Outcome::Stop, RecentError::DDNSNoHost},
    {kDDNSNoSuchHost, Outcome::Stop, RecentError::DDNSNoHost},
    {kDDNSAbuse, Outcome::Stop, RecentError::DDNSAbuse},
    {kDDNSPaidAccountNeeded, Outcome::Stop, RecentError::DDNSUnrecoverable},
    {kDDNSTooManyHosts, Outcome::Stop, RecentError::DDNSUnrecoverable},
    {kDDNSClientRefused, Outcome::Stop, RecentError::DDNSUnrecoverable},
    {kDDNSProviderDown, Outcome::Failure, RecentError::DDNSServerNotAvailable},
};
// A status without a row is retried, not taken as a reason to stop.
constexpr StatusRow kAnyOtherStatus{-1, Outcome::Failure, RecentError::DDNSRecoverable};

const StatusRow& statusRow(int status) {
  for (const auto& row : kStatusRows)
    if (row.status == status) return row;
  return kAnyOtherStatus;
}

// A round without an updater fails like a provider that cannot be reached.
constexpr int kNoUpdaterStatus = kDDNSNoUsableReply;

}  // namespace

std::optional<std::string> classNameFromServiceTag(uint16_t tag) {
  const ProviderRow* row = providerRow(tag);
  return row ? std::optional<std::string>(row->className) : std::nullopt;
}

std::unique_ptr<VLDDNSUpdater> makeDDNSUpdater(uint16_t tag, RunLoop& loop) {
  const ProviderRow* row = providerRow(tag);
  return row ? row->make(loop) : nullptr;
}

DDNSSchedule::DDNSSchedule(NetworkServiceTimers& timers, Intervals intervals, Sources sources,
                           ErrorRecorder recordError)
    : timers_(timers), intervals_(intervals), sources_(std::move(sources)), recordError_(std::move(recordError)) {}

DDNSSchedule::~DDNSSchedule() {
  if (timer_) timers_.cancelTimer(timer_);
}

void DDNSSchedule::start() {
  allowUpdates_ = true;
  lastStatus_ = 0;
  scheduleType_ = DDNSScheduleType::Startup;
  runTimerAt(intervals_.startupDelay);
}

void DDNSSchedule::shutdownDDNS() {
  allowUpdates_ = false;
  if (timer_) timers_.cancelTimer(timer_);
  timer_ = 0;
  // The updater goes with the last round that may still be using it.
  if (!inProgress_) sources_.update = nullptr;
}

void DDNSSchedule::ddnsUpdateTimerFired() {
  // A firing that arrives during a round is dropped, not queued.
  if (inProgress_.exchange(true)) return;
  struct Done {
    DDNSSchedule* s;
    ~Done() {
      // Covers a shutdown during the round, which leaves the updater for this destructor. It is
      // released before inProgress_ drops, so no new round can enter meanwhile.
      if (!s->allowUpdates_) s->sources_.update = nullptr;
      s->inProgress_ = false;
    }
  } done{this};
  if (!timer_ || !allowUpdates_) return;

  const int status = roundStatus();
  if (!allowUpdates_) return;  // stopped while the update ran
  const StatusRow& row = statusRow(status);
  switch (row.outcome) {
    case Outcome::Success:
      succeeded();
      break;
    case Outcome::Stop:
      logError("Dynamic DNS update refused (status %d); dynamic DNS is off until the agent restarts.", status);
      stopWith(row.error);
      break;
    case Outcome::Failure:
      logf("Dynamic DNS update failed (status %d).", status);
      failed(row.error);
      break;
  }
}

int DDNSSchedule::roundStatus() {
  if (!sources_.update) return kNoUpdaterStatus;
  const std::optional<Account> account = sources_.account ? sources_.account() : std::nullopt;
  // A missing or half-filled account counts as a refusal, so it ends the schedule without
  // contacting the provider. A missing host name below does the same.
  if (!account || account->userName.empty() || account->password.empty()) return kDDNSBadAuthorization;
  const std::optional<std::string> host = sources_.hostName ? sources_.hostName() : std::nullopt;
  if (!host || host->empty()) return kDDNSNoSuchHost;
  // Keeps the updater alive through the call, whatever happens to the schedule meanwhile.
  const Update update = sources_.update;
  return update(*host, account->userName, account->password);
}

void DDNSSchedule::succeeded() {
  if (scheduleType_ == DDNSScheduleType::Normal) return;
  // Recovery is recorded only if the failure was: after a single, unreported failure a success
  // passes silently.
  if (scheduleType_ == DDNSScheduleType::Error && lastStatus_ != 0 && lastStatus_ != kDDNSUnreportedFailure)
    recordError_(RecentError::RecoveredFromDDNSError, {});
  lastStatus_ = 0;
  scheduleType_ = DDNSScheduleType::Normal;
  runTimerAt(intervals_.normal);
}

// The first failure after a good state is only noted and retried after initialErrorRetry. A second
// one is recorded and moves to the error interval; further ones with the same code are silent,
// while a different code is recorded again.
void DDNSSchedule::failed(RecentError error) {
  const int32_t code = recentErrorRow(error).code;
  scheduleType_ = DDNSScheduleType::Error;
  if (lastStatus_ == 0) {
    lastStatus_ = kDDNSUnreportedFailure;
    runTimerAt(intervals_.initialErrorRetry);
    return;
  }
  if (lastStatus_ != code) {
    recordError_(error, {});
    lastStatus_ = code;
  }
  runTimerAt(intervals_.error);
}

void DDNSSchedule::stopWith(RecentError error) {
  recordError_(error, {});
  lastStatus_ = recentErrorRow(error).code;
  // This runs inside a round, so shutdownDDNS() cancels the timer but leaves the updater to the
  // round's Done.
  shutdownDDNS();
}

void DDNSSchedule::runTimerAt(double seconds) {
  // A timer already running at this interval is left alone, so repeated failures do not restart
  // it. Exact comparison is enough because the values come unchanged from intervals_.
  if (timer_ && interval_ == seconds) return;
  if (timer_) timers_.cancelTimer(timer_);
  interval_ = seconds;
  timer_ = timers_.scheduleTimer(seconds, true, [this] { ddnsUpdateTimerFired(); });
}

}  // namespace ha
