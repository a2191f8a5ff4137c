#pragma once
// The NAT port-mapping manager: finds the router, learns its external address and keeps
// port mappings on it, by UPnP IGD (miniupnpc) first and NAT-PMP (libnatpmp) when no IGD
// answers. All router traffic runs on one worker thread; every outcome is posted to the
// run loop given at construction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/value.h"

namespace ha {

class RunLoop;

enum class TransportProtocol : int { UDP = 1, TCP = 2, Both = 3 };
enum class MappingStatus : int { Unmapped = 0, Trying = 1, Mapped = 2 };
enum class MappingProtocol : int { None = 0, UPnP = 1, NATPMP = 2 };

class PortMapping {
 public:
  PortMapping(uint16_t localPort, uint16_t desiredExternalPort, TransportProtocol protocol, Value userInfo = Value())
      : localPort_(localPort),
        desiredExternalPort_(desiredExternalPort),
        protocol_(protocol),
        userInfo_(std::move(userInfo)) {}

  uint16_t localPort() const { return localPort_; }
  uint16_t desiredExternalPort() const { return desiredExternalPort_; }
  TransportProtocol transportProtocol() const { return protocol_; }
  void setTransportProtocol(TransportProtocol p) { protocol_ = p; }
  const Value& userInfo() const { return userInfo_; }  // null when absent
  // The port the router gave; 0 while unmapped.
  uint16_t externalPort() const { return externalPort_; }
  MappingStatus mappingStatus() const { return status_; }
  // The external port a mapping made earlier (by a previous run) holds on the router, so
  // that its removal deletes it there; the mapping stays unmapped as far as this run knows.
  void setPreviouslyMappedExternalPort(uint16_t port) { externalPort_ = port; }

 private:
  friend class NatPortMappingManager;
  uint16_t localPort_;
  uint16_t desiredExternalPort_;
  TransportProtocol protocol_;
  Value userInfo_;
  std::atomic<uint16_t> externalPort_{0};
  std::atomic<MappingStatus> status_{MappingStatus::Unmapped};
};

class NatPortMappingManager {
 public:
  struct Settings {
    int upnpDiscoveryMilliseconds = 2000;   // how long SSDP answers are awaited
    double natpmpTimeoutSeconds = 4.0;      // one NAT-PMP exchange, all retries
    uint32_t natpmpLifetimeSeconds = 3600;  // renewed at half of it
    // UPnP lease, renewed at half of it; permanent only with a router that takes no other.
    uint32_t upnpLeaseSeconds = 3600;
    int upnpPortAttempts = 5;               // desired port, then the next ones, on conflict
  };
  // Each runs on the run loop.
  struct Observers {
    std::function<void()> externalIPAddressDidChange;
    std::function<void()> willSearchForRouter;
    std::function<void()> didFinishSearchForRouter;
    std::function<void(std::shared_ptr<PortMapping>)> mappingDidChangeStatus;
    std::function<void()> didStartWork;
    std::function<void()> didFinishWork;
  };

  NatPortMappingManager(RunLoop& loop, Settings settings, Observers observers);
  // Stops and waits: every mapping is removed from the router first.
  ~NatPortMappingManager();
  NatPortMappingManager(const NatPortMappingManager&) = delete;
  NatPortMappingManager& operator=(const NatPortMappingManager&) = delete;

  // Searches the router (again) and maps every held mapping there.
  void start();
  // Removes every mapping from the router and ends the worker; waits for it.
  void stopBlocking();

  void addPortMapping(std::shared_ptr<PortMapping> mapping);
  void removePortMapping(std::shared_ptr<PortMapping> mapping);
  std::vector<std::shared_ptr<PortMapping>> portMappings() const;
  // No job queued or running: a finish-work event that arrives late can be told from the
  // last one.
  bool isIdle() const;

  std::optional<std::string> externalIPAddress() const;
  std::optional<std::string> localIPAddress() const;
  std::optional<std::string> routerIPAddress() const;
  MappingProtocol mappingProtocol() const;
  std::string productID() const;
  void setProductID(std::string id);

 private:
  struct Job {
    enum Kind { Search, Add, Remove, Shutdown } kind;
    std::shared_ptr<PortMapping> mapping;
  };
  struct Router;  // worker-thread state of the router in use

  void enqueue(Job job);
  void run();
  void search();
  [[nodiscard]] bool map(const std::shared_ptr<PortMapping>& m, bool renewing = false);
  void unmap(const std::shared_ptr<PortMapping>& m);
  void renewDue();
  void setStatus(const std::shared_ptr<PortMapping>& m, MappingStatus s, uint16_t externalPort);
  void post(std::function<void(Observers&)> fn);

  RunLoop& loop_;
  Settings settings_;
  // Shared with posted deliveries, which are dropped once the manager is gone.
  struct Sink {
    Observers observers;
    std::atomic<bool> alive{true};
  };
  std::shared_ptr<Sink> sink_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::shared_ptr<PortMapping>> mappings_;
  std::optional<std::string> external_, local_, router_;
  MappingProtocol protocol_ = MappingProtocol::None;
  std::string productID_ = "HalvoAgent";
  std::thread worker_;
  bool working_ = false;  // a batch is being processed

  std::unique_ptr<Router> routerState_;  // worker thread only
};

}  // namespace ha
