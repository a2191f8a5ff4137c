// The agent's network services: the router port mapping and the dynamic-DNS schedule.
#include "agent/agent_network_services.h"

#include "agent/agent_lock.h"
#include "agent/agent_status_queue.h"
#include "agent/ddns_schedule.h"
#include "agent/ddns_schedule_sources.h"
#include "agent/network_service_timers.h"
#include "agent/preferences.h"
#include "agent/public_tunables.h"
#include "agent/router_mapping_keeper.h"
#include "agent/router_port_mapper.h"
#include "agent/running_summary.h"
#include "base/console_log.h"

namespace ha {

// Made at start-up, under the agent lock; stopped at shutdown and kept until the agent
// goes, so that a summary being written meanwhile still finds it.
struct AgentNetworkServices::Services {
  // Members are destroyed last to first, so the schedule and the keeper go before the mapper and
  // the timers they were constructed with; keep this order.
  ha::RunLoopTimers timers{ha::RunLoop::main()};
  std::unique_ptr<ha::VLNRouterPortMapper> mapper;
  std::unique_ptr<ha::RouterMappingKeeper> router;
  std::unique_ptr<ha::DDNSSchedule> ddns;
};

AgentNetworkServices::AgentNetworkServices(Preferences& preferences, const PublicTunables& tunables,
                                           AgentStatusQueue& status, std::function<void()> summaryChanged)
    : preferences_(preferences), tunables_(tunables), status_(status), summaryChanged_(std::move(summaryChanged)) {}

AgentNetworkServices::~AgentNetworkServices() = default;

void AgentNetworkServices::start(uint16_t port) {
  // Handed to both the keeper and the schedule. The log line is written at once on the caller's
  // thread, while the sink call goes through the status queue and so carries its own copies of the
  // error and its arguments.
  auto recordError = [this](ha::RecentError error, const std::vector<std::string>& arguments) {
    const ha::RecentErrorRow& row = ha::recentErrorRow(error);
    ha::logf("Recent error %d: %s", int(row.code), row.key);
    status_.post([error, arguments](ha::AgentStatusSink& s) { s.recordRecentError(error, arguments); });
  };

  auto services = std::make_unique<Services>();
  // Both settings are read before anything is published; a service that is switched off leaves its
  // pointer null, which the other methods test before use.
  if (preferences_.preferenceConfigureRouter()) {
    services->mapper = std::make_unique<ha::VLNRouterPortMapper>(VLNPortMapper::sharedInstance());
    ha::RouterMappingKeeper::Settings settings{port, preferences_.preferenceAgentID(), tunables_.networkStartupDelay};
    services->router = std::make_unique<ha::RouterMappingKeeper>(
        *services->mapper, services->timers, preferences_, std::move(settings),
        ha::RouterMappingKeeper::Hooks{recordError, summaryChanged_});
  }
  if (preferences_.preferenceUseDynamicDNS()) {
    ha::DDNSSchedule::Sources sources =
        ha::agentDDNSSources(preferences_, preferences_.preferenceDynamicDNSService(), ha::RunLoop::main());
    ha::DDNSSchedule::Intervals intervals{tunables_.networkStartupDelay, tunables_.ddnsNormalUpdateInterval,
                                          tunables_.ddnsErrorUpdateInterval, tunables_.ddnsInitialErrorRetryInterval};
    services->ddns = std::make_unique<ha::DDNSSchedule>(services->timers, intervals, std::move(sources), recordError);
  }

  // The services are built before this lock is taken and stored in one step, so a summary written
  // on another thread finds either none or the finished set. Starting them falls under the same
  // hold.
  AgentLockHold hold;
  services_ = std::move(services);
  if (services_->router) services_->router->start();
  if (services_->ddns) services_->ddns->start();
}

// Main thread, like start, the only writer of services_: no lock is needed to read it
// here, and none is taken while the router's answer is awaited.
void AgentNetworkServices::stop(bool wait) {
  if (!services_) return;
  // The schedule is shut down first, so that it is not left running while the router's answer is
  // awaited.
  if (services_->ddns) services_->ddns->shutdownDDNS();
  if (services_->router) services_->router->stop(wait);
}

// False before start() and when dynamic DNS is switched off, so a caller waiting for an update to
// end is not held up.
bool AgentNetworkServices::dynamicDNSUpdateInProgress() const {
  return services_ && services_->ddns && services_->ddns->updateInProgress();
}

void AgentNetworkServices::fillNetworkSummary(RunningSummarySnapshot& snapshot) {
  AgentLockHold hold;
  if (services_ && services_->router) {
    snapshot.configureRouter = true;
    snapshot.wanAddress = services_->router->wanAddress();
  }
  // A port of -1 stands for no router service; the flag and the address then keep whatever the
  // caller's snapshot already held.
  snapshot.wanPort = services_ && services_->router ? services_->router->wanPort() : -1;
  if (services_ && services_->ddns && services_->ddns->allowsUpdates()) {
    snapshot.dynamicDNSAllowed = true;
    snapshot.dynamicDNSHostName = preferences_.preferenceDynamicDNSHostName();
  }
}

}  // namespace ha
