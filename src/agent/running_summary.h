#pragma once
// The running summary: what the settings application and the monitor know of the agent,
// published in the status file and answered to the "gInf" command. The agent fills a plain
// snapshot under its lock; the dictionary is built from the snapshot alone, so the file
// writer never shares mutable state with the command threads.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

namespace summarykey {
inline constexpr const char* kRunStat = "runstat";
inline constexpr const char* kStartup = "startup";
inline constexpr const char* kAbnormalStart = "abstart";
inline constexpr const char* kCrash = "crash";
inline constexpr const char* kServiceName = "svcname";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPrimaryAddress = "primeaddr";
inline constexpr const char* kAllAddresses = "alladdr";
inline constexpr const char* kPort = "port";
inline constexpr const char* kFullDiskAccess = "fda";
inline constexpr const char* kIntrospection = "introsp";
inline constexpr const char* kTotalSessions = "totalsct";
inline constexpr const char* kAuthSessions = "authsct";
inline constexpr const char* kAbendSessions = "abendsct";
inline constexpr const char* kBadLogins = "badlog";
inline constexpr const char* kTotalRx = "trx";
inline constexpr const char* kTotalTx = "ttx";
inline constexpr const char* kAverageSessionLength = "avgSessLen";
inline constexpr const char* kSessionInfo = "sessioninfo";
inline constexpr const char* kRecentSessions = "recentsessions";
inline constexpr const char* kRecentErrors = "recenterrors";
inline constexpr const char* kSessionCount = "sessionct";
inline constexpr const char* kRecentSessionsCount = "recentsessionsct";
inline constexpr const char* kRecentErrorsCount = "recenterrorsct";
inline constexpr const char* kWANAddress = "WANaddress";
inline constexpr const char* kWANPort = "WANport";
inline constexpr const char* kDDNSHostName = "DDNSHostName";
inline constexpr const char* kSerial = "debuggingSerialNum";
}  // namespace summarykey

// "gInf" flags: which large parts to leave out.
inline constexpr uint64_t kSummaryOmitSessionInfo = 1;
inline constexpr uint64_t kSummaryOmitRecentSessions = 2;
inline constexpr uint64_t kSummaryOmitRecentErrors = 4;

// Everything the summary shows, copied by the agent under its lock. Dates are seconds
// since 2001-01-01 UTC.
struct RunningSummarySnapshot {
  std::optional<double> startTime;  // when listening began
  bool abnormalStartup = false;
  std::optional<double> lastCrashTime;  // when a crash report exists
  std::string serviceName;
  std::string hostName;
  std::string primaryAddress;
  std::vector<std::string> allAddresses;
  int32_t port = 0;
  bool fullDiskAccess = false;
  Value::Dictionary introspection;
  int64_t sessionCounter = 0;
  int64_t authSessionCounter = 0;
  int64_t abendCounter = 0;
  int64_t badLoginCount = 0;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::vector<double> sessionDurations;  // the filled slots of the duration ring
  // Session GUID -> record, every session; only primary ones are published.
  std::optional<Value::Dictionary> sessions;
  std::optional<Value::Array> recentSessions;
  std::optional<Value::Array> recentErrors;
  int64_t recentSessionsCount = 0;
  int64_t recentErrorsCount = 0;
  bool configureRouter = false;
  std::optional<std::string> wanAddress;  // the router's external address, when known
  int32_t wanPort = 0;
  bool dynamicDNSAllowed = false;
  std::optional<std::string> dynamicDNSHostName;
};

// The serial number each summary carries: 0 in the first, one more in every later one.
class SummarySerial {
 public:
  double next() { return double(count_.fetch_add(1)); }
  static SummarySerial& shared();

 private:
  std::atomic<uint64_t> count_{0};
};

// The summary of a running agent (a command server exists).
Value constructRunningSummary(const RunningSummarySnapshot& s, double serial);
// The summary without a command server: "runstat" NO and the serial only.
Value notRunningSummary(double serial);
// The "gInf" answer: `summary` without the parts the flags name.
Value filterRunningSummary(Value summary, uint64_t flags);

}  // namespace ha
