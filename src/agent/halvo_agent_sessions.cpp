// The agent's books of sessions: numbering, records, pools, reclaim and the duration ring.
#include "agent/halvo_agent.h"
#include "agent/running_summary.h"

void HalvoAgent::refreshAllConnectionInfo() {}

void HalvoAgent::fillSessionSummary(ha::RunningSummarySnapshot& /*snapshot*/) {}
