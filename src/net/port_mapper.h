#pragma once
// VLNPortMapper: the process's facade over the NAT port-mapping manager. It searches the
// router, keeps the last known addresses and router type, adds and removes mappings
// (optionally waiting for the router's answer, at most kWaitTimeoutSeconds) and re-posts
// the manager's events as its own notifications, on the run loop it was made with.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"
#include "net/nat_port_mapping_manager.h"

namespace ha {
class RunLoop;

inline constexpr const char* kPortMapperWillStartSearchForRouterNotification =
    "VLNPortMapperWillStartSearchForRouterNotification";
inline constexpr const char* kPortMapperDidFinishSearchForRouterNotification =
    "VLNPortMapperDidFinishSearchForRouterNotification";
inline constexpr const char* kPortMappingDidChangeMappingStatusNotification =
    "VLNPortMappingDidChangeMappingStatusNotification";
inline constexpr const char* kPortMapperDidStartWorkNotification = "VLNPortMapperDidStartWorkNotification";
inline constexpr const char* kPortMapperDidFinishWorkNotification = "VLNPortMapperDidFinishWorkNotification";
inline constexpr const char* kPortMapperExternalIPAddressDidChange = "VLNPortMapperExternalIPAddressDidChange";
inline constexpr const char* kChangeStatusKey = "kChangeStatusKey";

enum RouterType : int { kRouterTypeUnknown = 0, kRouterTypeNone = 1, kRouterTypeUPnP = 2, kRouterTypeNATPMP = 3 };

struct PortMapperNotification {
  std::string name;
  std::shared_ptr<PortMapping> mapping;  // the mapping-status notification's object
  Value userInfo;                        // {"kChangeStatusKey": bool} for the address change
};
}  // namespace ha

class VLNPortMapper {
 public:
  using Observer = std::function<void(const ha::PortMapperNotification&)>;
  using ObserverId = uint64_t;
  static constexpr double kWaitTimeoutSeconds = 30.0;

  // The process's facade on the main run loop; made on first use, never destroyed.
  static VLNPortMapper& sharedInstance();
  // A facade of its own (tests, tools): its own manager, notifications on `loop`.
  VLNPortMapper(ha::RunLoop& loop, ha::NatPortMappingManager::Settings settings = {});
  // Stops the manager and waits for it.
  ~VLNPortMapper();
  VLNPortMapper(const VLNPortMapper&) = delete;
  VLNPortMapper& operator=(const VLNPortMapper&) = delete;

  void start();
  void refresh();
  // 0: external address known, 1: a router without one, 2: no router.
  int scanRouter();
  [[nodiscard]] bool addPortMapping(std::shared_ptr<ha::PortMapping> mapping, bool shouldWait);
  [[nodiscard]] bool removePortMapping(std::shared_ptr<ha::PortMapping> mapping, bool shouldWait);
  std::shared_ptr<ha::PortMapping> portMappingMatchingMapping(const std::shared_ptr<ha::PortMapping>& mapping) const;
  void shutdown();

  std::optional<std::string> externalIPAddress() const;
  void setExternalIPAddress(std::optional<std::string> address);
  std::optional<std::string> localIPAddress() const;
  void setLocalIPAddress(std::optional<std::string> address);
  std::optional<std::string> routerIPAddress() const;
  int routerType() const;
  void setRouterType(int type);
  std::string productID() const;
  void setProductID(std::string id);

  // The bound of every wait for the router (kWaitTimeoutSeconds unless changed).
  void setWaitTimeoutSeconds(double seconds) { waitTimeout_ = seconds; }

  bool addMappingInProgress() const { return addMappingInProgress_; }

  // Observers are called on the facade's run loop. Name "" observes every notification.
  ObserverId addObserver(std::string name, Observer observer);
  void removeObserver(ObserverId id);

  // The manager's events (on the run loop).
  void portMapperExternalIPAddressDidChange();
  void portMapperWillSearchForRouter();
  void portMapperDidFinishSearchForRouter();
  void portMappingDidChangeMappingStatus(std::shared_ptr<ha::PortMapping> mapping);
  void portMapperDidStartWork();
  void portMapperDidFinishWork();

 private:
  void postNotification(const ha::PortMapperNotification& n);
  // Turns the run loop while `flag` is set, at most waitTimeout_; false on time-out.
  bool waitWhile(const bool& flag);

  ha::RunLoop& loop_;
  double waitTimeout_ = kWaitTimeoutSeconds;
  std::unique_ptr<ha::NatPortMappingManager> manager_;
  mutable std::mutex mutex_;  // guards the addresses and the router type
  std::optional<std::string> external_, local_;
  int routerType_ = ha::kRouterTypeUnknown;
  bool routerScanInProgress_ = false;
  bool addMappingInProgress_ = false;
  bool removeMappingInProgress_ = false;
  std::map<ObserverId, std::pair<std::string, Observer>> observers_;
  ObserverId nextObserver_ = 1;
};
