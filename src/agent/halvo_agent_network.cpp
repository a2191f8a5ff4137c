// The agent's network services: the router port mapping and the dynamic-DNS schedule.
#include "agent/halvo_agent.h"
#include "agent/running_summary.h"

void HalvoAgent::startNetworkServices() {
  // The router mapping and the dynamic-DNS schedule start here once they are kept by the
  // agent; until then the router is left alone.
}

void HalvoAgent::stopNetworkServices(bool /*wait*/) {}

void HalvoAgent::fillNetworkSummary(ha::RunningSummarySnapshot& /*snapshot*/) {}
