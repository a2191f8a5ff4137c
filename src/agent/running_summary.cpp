/*
 * Builds the status dictionary from a snapshot and a serial number passed in, without reading any
 * agent state. The full form and the short one for a stopped agent share the run flag and the
 * serial. Unknown optional values are mostly left out as keys, so readers must test for presence.
 * filterRunningSummary() then drops the large lists from a finished summary.
 */
#include "agent/running_summary.h"

#include <numeric>

namespace ha {
namespace {

Value addressList(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return Value("");  // the readers expect "" for "no address"
  Value::Array a;
  for (const std::string& s : addresses) a.emplace_back(s);
  return Value::array(std::move(a));
}

// A record without the key counts as not primary and is therefore not shown.
bool isPrimary(const Value& record) {
  const Value* p = record.find("primary");
  return p && p->boolValue();
}

}  // namespace

SummarySerial& SummarySerial::shared() {
  // Constructed on the first call, which C++ makes thread-safe; callers of shared() draw from one
  // counter.
  static SummarySerial serial;
  return serial;
}

Value constructRunningSummary(const RunningSummarySnapshot& s, double serial) {
  namespace k = summarykey;
  Value d = Value::dictionary();
  d.set(k::kRunStat, Value::boolean(true));
  // The crash time depends on the start time: without a start it is left out even when known.
  if (s.startTime) {
    d.set(k::kStartup, Value::date(*s.startTime));
    d.set(k::kAbnormalStart, Value::boolean(s.abnormalStartup));
    if (s.lastCrashTime) d.set(k::kCrash, Value::date(*s.lastCrashTime));
  }
  d.set(k::kServiceName, Value(s.serviceName));
  d.set(k::kHost, Value(s.hostName));
  d.set(k::kPrimaryAddress, Value(s.primaryAddress));
  d.set(k::kAllAddresses, addressList(s.allAddresses));
  d.set(k::kPort, Value(s.port));
  d.set(k::kFullDiskAccess, Value::boolean(s.fullDiskAccess));
  d.set(k::kIntrospection, Value::dictionary(s.introspection));
  d.set(k::kTotalSessions, Value(s.sessionCounter));
  d.set(k::kAuthSessions, Value(s.authSessionCounter));
  d.set(k::kAbendSessions, Value(s.abendCounter));
  d.set(k::kBadLogins, Value(s.badLoginCount));
  d.set(k::kTotalRx, Value(s.rxBytes));
  d.set(k::kTotalTx, Value(s.txBytes));
  // Without durations the key is absent, which also avoids dividing zero by zero. Durations of 10,
  // 20 and 60 give 30.
  if (!s.sessionDurations.empty()) {
    double sum = std::accumulate(s.sessionDurations.begin(), s.sessionDurations.end(), 0.0);
    d.set(k::kAverageSessionLength, Value(sum / double(s.sessionDurations.size())));
  }
  // Counts what is shown, not every session: five sessions of which three are pool children give
  // 2. It is published as 0 when there are no sessions.
  int64_t primaryCount = 0;
  if (s.sessions) {
    // Pool children share their parent's client: only primary sessions are shown.
    Value::Dictionary primaries;
    for (const auto& [guid, record] : *s.sessions)
      if (isPrimary(record)) primaries.emplace(guid, record);
    primaryCount = int64_t(primaries.size());
    d.set(k::kSessionInfo, Value::dictionary(std::move(primaries)));
  }
  if (s.recentSessions) d.set(k::kRecentSessions, Value::array(*s.recentSessions));
  if (s.recentErrors) d.set(k::kRecentErrors, Value::array(*s.recentErrors));
  d.set(k::kSessionCount, Value(primaryCount));
  d.set(k::kRecentSessionsCount, Value(s.recentSessionsCount));
  d.set(k::kRecentErrorsCount, Value(s.recentErrorsCount));
  bool wanShown = s.configureRouter && s.wanAddress;
  if (wanShown) d.set(k::kWANAddress, Value(*s.wanAddress));
  bool ddnsShown = s.dynamicDNSAllowed && s.dynamicDNSHostName && !s.dynamicDNSHostName->empty();
  if (ddnsShown) d.set(k::kDDNSHostName, Value(*s.dynamicDNSHostName));
  // The port goes with either address, so a dynamic host name alone is enough to show it.
  if (wanShown || ddnsShown) d.set(k::kWANPort, Value(s.wanPort));
  d.set(k::kSerial, Value(serial));
  return d;
}

Value notRunningSummary(double serial) {
  Value d = Value::dictionary();
  d.set(summarykey::kRunStat, Value::boolean(false));
  d.set(summarykey::kSerial, Value(serial));
  return d;
}

// The flags combine: 5 is 1 + 4 and drops the session info and the recent errors but keeps the
// recent sessions. The counts stay in each case, so a reader still learns how many entries there
// are.
Value filterRunningSummary(Value summary, uint64_t flags) {
  if (flags & kSummaryOmitSessionInfo) summary.erase(summarykey::kSessionInfo);
  if (flags & kSummaryOmitRecentSessions) summary.erase(summarykey::kRecentSessions);
  if (flags & kSummaryOmitRecentErrors) summary.erase(summarykey::kRecentErrors);
  return summary;
}

}  // namespace ha
