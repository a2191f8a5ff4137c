#pragma once
// What the agent's dynamic-DNS schedule runs on: the updater of the configured provider,
// the stored account (deciphered at each round) and the stored host name.
#include <cstdint>

#include "agent/ddns/ddns_updater.h"
#include "agent/ddns_schedule.h"

namespace ha {

class Preferences;

// `tag`: the provider tag; an unknown one gives no updater. `lookup` replaces the system
// resolver for the updater's check of the host name (tests).
DDNSSchedule::Sources agentDDNSSources(Preferences& preferences, uint16_t tag, RunLoop& loop,
                                       VLDDNSUpdater::HostLookup lookup = {});

}  // namespace ha
