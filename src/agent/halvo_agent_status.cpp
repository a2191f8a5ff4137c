// The agent's side of the status files: what the running summary shows, copied under the
// agent lock, and the sink's attachment at start-up.
#include <exception>

#include "agent/halvo_agent.h"
#include "agent/running_summary.h"
#include "base/console_log.h"
#include "filemanager/core/file_manager.h"

std::optional<ha::RunningSummarySnapshot> HalvoAgent::runningSummarySnapshot() {
  AgentLockHold lock;
  if (!runningServer_) return std::nullopt;
  ha::RunningSummarySnapshot s;
  try {
    VLNCommandServerConnection& server = *runningServer_;
    s.startTime = startTime_;
    s.abnormalStartup = abnormalStartup_;
    s.lastCrashTime = lastCrashTime_;
    s.serviceName = preferenceAgentName();
    s.hostName = server.localHostNameString().value_or("");
    s.primaryAddress = server.localPrimaryAddressString().value_or("");
    s.allAddresses = server.localIPAddresses();
    s.port = server.port();
    s.fullDiskAccess = VLFileManager::hasFullDiskAccess();
    ha::Value record = server.introspectionRecord();
    if (record.isDictionary()) s.introspection = record.dictionaryValue();
    fillSessionSummary(s);
    network_->fillNetworkSummary(s);
  } catch (const std::exception& e) {
    // What was copied so far is still the truth; the summary shows it.
    ha::logError("Exception caught while constructing running summary: %s", e.what());
  }
  return s;
}

void HalvoAgent::attachStatusSink() {
  ha::AgentStatusSource source;
  source.supportFolder = supportFolder_;
  source.snapshot = [this] { return runningSummarySnapshot(); };
  source.refreshSessions = [this] {
    AgentLockHold lock;
    books_.refreshAllConnectionInfo();
  };
  source.recentSessionsLimit = [this] { return size_t(preferences_->preferenceRecentConnectionsLimit()); };
  source.recentErrorsLimit = [this] { return size_t(preferences_->preferenceRecentErrorsLimit()); };
  status_->sink().attach(std::move(source));
}

void HalvoAgent::fillSessionSummary(ha::RunningSummarySnapshot& snapshot) {
  AgentLockHold lock;
  books_.fillSessionSummary(snapshot);
  snapshot.authSessionCounter = loginChecker_ ? loginChecker_->authSessionCounter() : 0;
  snapshot.badLoginCount = loginChecker_ ? loginChecker_->aggregateBadLoginCount() : 0;
}
