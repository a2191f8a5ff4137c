// The agent's side of the status files: what the running summary shows, copied under the
// agent lock, and the sink's attachment at start-up.
#include <exception>

#include "agent/halvo_agent.h"
#include "agent/agent_lock.h"
#include "agent/agent_login.h"
#include "agent/agent_network_services.h"
#include "agent/running_summary.h"
#include "base/console_log.h"

std::optional<ha::RunningSummarySnapshot> HalvoAgent::runningSummarySnapshot() {
  ha::AgentLockHold lock;
  if (!runningServer()) return std::nullopt;
  ha::RunningSummarySnapshot s;
  try {
    lifecycle_->fillServerSummary(s);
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
  source.supportFolder = supportFolder();
  source.snapshot = [this] { return runningSummarySnapshot(); };
  source.refreshSessions = [this] {
    ha::AgentLockHold lock;
    books_.refreshAllConnectionInfo();
  };
  source.recentSessionsLimit = [this] { return size_t(lifecycle_->preferences().preferenceRecentConnectionsLimit()); };
  source.recentErrorsLimit = [this] { return size_t(lifecycle_->preferences().preferenceRecentErrorsLimit()); };
  status_->sink().attach(std::move(source));
}

void HalvoAgent::fillSessionSummary(ha::RunningSummarySnapshot& snapshot) {
  ha::AgentLockHold lock;
  books_.fillSessionSummary(snapshot);
  login_->fillLoginSummary(snapshot);
}
