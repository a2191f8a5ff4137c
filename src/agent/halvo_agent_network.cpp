// The agent's network services: the router port mapping and the dynamic-DNS schedule.
#include "agent/ddns_schedule.h"
#include "agent/ddns_schedule_sources.h"
#include "agent/halvo_agent.h"
#include "agent/network_service_timers.h"
#include "agent/router_mapping_keeper.h"
#include "agent/router_port_mapper.h"
#include "agent/running_summary.h"
#include "base/console_log.h"

// Made at start-up, under the agent lock; stopped at shutdown and kept until the agent
// goes, so that a summary being written meanwhile still finds it.
struct HalvoAgent::NetworkServices {
  // Declared first and so destroyed last: the schedule keeps a reference to these timers, and the
  // keeper is built over both the timers and the mapper.
  ha::RunLoopTimers timers{ha::RunLoop::main()};
  std::unique_ptr<ha::VLNRouterPortMapper> mapper;
  std::unique_ptr<ha::RouterMappingKeeper> router;
  std::unique_ptr<ha::DDNSSchedule> ddns;
};

// Defined where NetworkServices is complete, so that code which sees only its declaration can
// still hold and destroy the pointer.
void HalvoAgent::NetworkServicesDeleter::operator()(NetworkServices* services) const { delete services; }

// The services are built without the agent lock and published under it in one step, so a summary
// finds either nothing or the complete set. They start only after publication.
void HalvoAgent::startNetworkServices() {
  auto recordError = [this](ha::RecentError error, const std::vector<std::string>& arguments) {
    const ha::RecentErrorRow& row = ha::recentErrorRow(error);
    ha::logf("Recent error %d: %s", int(row.code), row.key);
    // The sink call runs later from a queue, so it carries its own copies of the error and the
    // arguments.
    toStatusSink([error, arguments](ha::AgentStatusSink& s) { s.recordRecentError(error, arguments); });
  };

  auto services = std::unique_ptr<NetworkServices, NetworkServicesDeleter>(new NetworkServices);
  if (preferences_->preferenceConfigureRouter()) {
    services->mapper = std::make_unique<ha::VLNRouterPortMapper>(VLNPortMapper::sharedInstance());
    ha::RouterMappingKeeper::Settings settings{runningServer_->port(), preferences_->preferenceAgentID(),
                                               tunables_.networkStartupDelay};
    services->router = std::make_unique<ha::RouterMappingKeeper>(
        *services->mapper, services->timers, *preferences_, std::move(settings),
        ha::RouterMappingKeeper::Hooks{recordError, [this] { queueStatusWrite(); }});
  }
  if (preferences_->preferenceUseDynamicDNS()) {
    ha::DDNSSchedule::Sources sources =
        ha::agentDDNSSources(*preferences_, preferences_->preferenceDynamicDNSService(), ha::RunLoop::main());
    // The values go by position: start-up delay, normal, error, first retry. All are doubles, so a
    // swapped pair would still compile.
    ha::DDNSSchedule::Intervals intervals{tunables_.networkStartupDelay, tunables_.ddnsNormalUpdateInterval,
                                          tunables_.ddnsErrorUpdateInterval, tunables_.ddnsInitialErrorRetryInterval};
    services->ddns = std::make_unique<ha::DDNSSchedule>(services->timers, intervals, std::move(sources), recordError);
  }

  AgentLockHold hold;
  networkServices_ = std::move(services);
  if (networkServices_->router) networkServices_->router->start();
  if (networkServices_->ddns) networkServices_->ddns->start();
}

// Main thread, like startNetworkServices, the only writer of networkServices_: no lock is
// needed to read it here, and none is taken while the router's answer is awaited.
void HalvoAgent::stopNetworkServices(bool wait) {
  if (!networkServices_) return;
  // Dynamic DNS is shut down first, so its schedule is already off while the router's stop may be
  // waiting. Both objects stay in place for later readers.
  if (networkServices_->ddns) networkServices_->ddns->shutdownDDNS();
  if (networkServices_->router) networkServices_->router->stop(wait);
}

bool HalvoAgent::dynamicDNSUpdateInProgress() const {
  return networkServices_ && networkServices_->ddns && networkServices_->ddns->updateInProgress();
}

void HalvoAgent::fillNetworkSummary(ha::RunningSummarySnapshot& snapshot) {
  AgentLockHold hold;
  if (networkServices_ && networkServices_->router) {
    snapshot.configureRouter = true;
    snapshot.wanAddress = networkServices_->router->wanAddress();
  }
  // -1 stands for no router mapping, including the time before the services are made.
  snapshot.wanPort = networkServices_ && networkServices_->router ? networkServices_->router->wanPort() : -1;
  // Once the schedule stops allowing updates, both fields keep the snapshot's defaults, although
  // the schedule object still exists.
  if (networkServices_ && networkServices_->ddns && networkServices_->ddns->allowsUpdates()) {
    snapshot.dynamicDNSAllowed = true;
    snapshot.dynamicDNSHostName = preferences_->preferenceDynamicDNSHostName();
  }
}
