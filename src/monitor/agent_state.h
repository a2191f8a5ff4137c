#pragma once
// What the monitor knows of the agent: one immutable snapshot built from the running
// summary in the agent's status file. A key that is absent, or holds a value of another
// type than the one accepted, leaves its field at the default (none, 0, false); it never
// fails the snapshot. Dates are seconds since 2001-01-01 UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

using OptionalStrings = std::optional<std::vector<std::string>>;

// One client session of the agent, active or recent.
struct AgentSessionState {
  std::string sessionKey;  // the session's GUID
  std::optional<double> sessionStartTime;
  std::optional<std::string> serialMode;  // "NSArchive", "Binary plist", "XML plist" or "Unknown"
  bool secure = false;                    // over TLS
  bool authenticated = false;
  std::optional<std::string> remoteAddress;
  std::optional<std::string> remoteHost;
  std::optional<std::string> remoteClient;
  std::optional<std::string> remoteRole;
  std::optional<std::string> remoteDescription;
  std::optional<std::string> remoteSummary;
  int32_t commandCount = 0;
  int64_t receiveDataCount = 0;  // bytes
  int64_t sentDataCount = 0;     // bytes
  double sessionDuration = 0;    // seconds

  // The session stored under `key`; a record that is not a dictionary sets the key only.
  static AgentSessionState fromRecord(std::string key, const Value& record);
};

struct AgentState {
  bool running = false;  // every other field is filled only while the agent runs
  std::optional<double> startTime;
  std::optional<double> lastCrashTime;
  bool abnormalStartup = false;
  bool fullDiskAccess = false;
  std::optional<std::string> agentName;
  std::optional<std::string> agentID;
  std::optional<std::string> hostName;
  std::optional<std::string> primaryIPAddress;
  OptionalStrings allIPAddresses;
  int32_t portNumber = 0;
  std::optional<std::string> primaryMacAddress;
  OptionalStrings allMacAddresses;
  std::optional<std::string> platform;  // "Mac OS X", "Mac OS X Server", "iOS" or "Unknown"
  std::optional<std::string> osVersion;
  std::optional<std::string> architecture;
  std::optional<std::string> agentVersion;
  int32_t commandInterface = 0;
  bool encryptionRequired = false;
  std::optional<Value::Array> supportedSerialFormats;
  bool supportsUserGroupCaching = false;
  bool supportsExtendedCollections = false;
  bool supportsExtendedRandomAccess = false;
  bool supportsSSL = false;
  bool supportsOptionEAPreservation = false;
  bool supportsPinnedTempFiles = false;
  bool supportsAsyncShellTasks = false;
  bool supportsFileBookmarks = false;
  int32_t aggregateSessionCount = 0;
  int32_t aggregateAuthSessionCount = 0;
  int32_t aggregateAbendSessionCount = 0;
  int32_t aggregateBadLoginCount = 0;
  int64_t aggregateRxDataCount = 0;  // bytes
  int64_t aggregateTxDataCount = 0;  // bytes
  double avgAuthSessionDuration = 0;  // seconds
  // Newest first for recent ones; none (not empty) when the summary lists no session.
  std::optional<std::vector<AgentSessionState>> activeSessions;
  std::optional<std::vector<AgentSessionState>> recentSessions;
  // Each {"errorMsg": string, "errorCode": number, "timeStamp": date}, newest first.
  std::optional<Value::Array> recentErrors;

  int32_t activeSessionCount() const { return activeSessions ? int32_t(activeSessions->size()) : 0; }
  int32_t recentSessionsCount() const { return recentSessions ? int32_t(recentSessions->size()) : 0; }
  int32_t recentErrorsCount() const { return recentErrors ? int32_t(recentErrors->size()) : 0; }

  // The snapshot of a parsed running summary; anything but a dictionary gives the defaults.
  // The counts come from the lists, never from the summary's own count keys.
  static AgentState fromSummary(const Value& summary);
};

}  // namespace ha
