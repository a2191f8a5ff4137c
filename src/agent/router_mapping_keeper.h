#pragma once
// Keeps the router's port mapping of the agent's listening port: made once after the
// start-up delay, watched through the port mapper's notifications, and removed when the
// agent stops. Router problems and recoveries go to the recent-error list, each reported
// once; a router that cannot map is searched again after 30 s and then every 120 s until a
// search finds its external address.
//
// The external port the router chose is stored as the desired port for the next start
// ("prefWANPortkey") together with a note that it was learned; a port the user fixed
// that the router will not give is an error, and that mapping is removed again.
//
// Everything runs on the thread of the timers and of the mapper's notifications; wanPort()
// and wanAddress() (the mapper guards its addresses) may be read from anywhere. A daemon
// has no one to beep at: a router that forwards another port than the one asked for is
// noted in the log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/network_service_timers.h"
#include "agent/recent_error_codes.h"
#include "agent/router_port_mapper.h"
#include "base/value.h"

namespace ha {

class Preferences;

inline constexpr const char* kRouterMappingProductID = "HalvoAgent";
inline constexpr const char* kRouterMappingTitle = "HalvoAgent Mapping";
inline constexpr double kRouterFirstRecheckSeconds = 30;
inline constexpr double kRouterRecheckSeconds = 120;

// The stored form of a mapping ("userInfo", "privatePort", "desiredPublicPort",
// "transportProtocol") and back; nothing when a port is missing or out of range.
Value::Dictionary dictionaryRepresentation(const PortMapping& mapping);
std::shared_ptr<PortMapping> portMappingWithDictionaryRepresentation(const Value::Dictionary& dictionary);

class RouterMappingKeeper {
 public:
  using ErrorRecorder = std::function<void(RecentError, const std::vector<std::string>&)>;
  struct Settings {
    uint16_t listeningPort = 0;
    std::string agentID;       // the mapping's reference string
    double startupDelay = 60;  // seconds before the mapping is made
  };
  struct Hooks {
    ErrorRecorder recordError;
    std::function<void()> statusChanged;  // the status file is due
  };

  RouterMappingKeeper(RouterPortMapper& mapper, NetworkServiceTimers& timers, Preferences& preferences,
                      Settings settings, Hooks hooks);
  ~RouterMappingKeeper();
  RouterMappingKeeper(const RouterMappingKeeper&) = delete;
  RouterMappingKeeper& operator=(const RouterMappingKeeper&) = delete;

  // Observes the mapper and schedules createPortMapping after the start-up delay.
  void start();
  // Stops observing and the timers, removes the mapping from the router (waiting for the
  // router's answer when `wait`) and shuts the mapper down. Later calls do nothing.
  void stop(bool wait);

  void createPortMapping();
  void portMappingDidChangeMappingStatus(const std::shared_ptr<PortMapping>& mapping);
  void portMapperDidFinishSearchForRouter();
  // Searches the router again.
  void checkRouter();

  // The external port of the active mapping; -1 while none is active.
  int32_t wanPort() const { return wanPort_.load(); }
  int32_t lastPortMappingStatus() const { return lastPortMappingStatus_; }
  std::optional<std::string> wanAddress() const { return mapper_.externalIPAddress(); }

 private:
  std::shared_ptr<PortMapping> agentMapping();
  // Records a router problem and makes it the status.
  void reportRouterProblem(RecentError error);
  void reportRecovery();
  void scheduleRecheck(double seconds);
  bool portIsFixedByUser();

  RouterPortMapper& mapper_;
  NetworkServiceTimers& timers_;
  Preferences& preferences_;
  Settings settings_;
  Hooks hooks_;

  std::atomic<int32_t> wanPort_{-1};
  int32_t lastPortMappingStatus_ = 0;
  std::shared_ptr<PortMapping> mapping_;  // the one handed to the mapper, while it may be mapped
  std::vector<RouterPortMapper::ObserverId> observers_;
  NetworkServiceTimers::TimerId createTimer_ = 0;
  NetworkServiceTimers::TimerId recheckTimer_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ha
