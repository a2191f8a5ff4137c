#pragma once
// The agent's network services: the router port mapping and the dynamic-DNS schedule, kept
// by their own classes (router_mapping_keeper.h, ddns_schedule.h). Start-up starts them once
// the server listens, shutdown stops them, a bounce waits while a dynamic-DNS update runs,
// and the running summary reads the router's external address and port and the dynamic-DNS
// name.
// Start and stop run on the main loop's thread, the only writer of the services; they are
// stored and read for the summary under the agent lock, and kept until this object goes, so
// that a summary being written after the stop still finds them.
#include <cstdint>
#include <functional>
#include <memory>

namespace ha {

class AgentStatusQueue;
class Preferences;
struct PublicTunables;
struct RunningSummarySnapshot;

class AgentNetworkServices {
 public:
  // `summaryChanged`: the router mapping changed what the running summary shows.
  AgentNetworkServices(Preferences& preferences, const PublicTunables& tunables, AgentStatusQueue& status,
                       std::function<void()> summaryChanged);
  ~AgentNetworkServices();
  AgentNetworkServices(const AgentNetworkServices&) = delete;
  AgentNetworkServices& operator=(const AgentNetworkServices&) = delete;

  // Starts the services the settings ask for, for the server listening on `port`.
  void start(uint16_t port);
  // `wait`: the router's answer to the removal of the mapping is waited for (no lock held).
  void stop(bool wait);
  bool dynamicDNSUpdateInProgress() const;
  void fillNetworkSummary(RunningSummarySnapshot& snapshot);

 private:
  struct Services;
  Preferences& preferences_;
  const PublicTunables& tunables_;
  AgentStatusQueue& status_;
  std::function<void()> summaryChanged_;
  std::unique_ptr<Services> services_;
};

}  // namespace ha
