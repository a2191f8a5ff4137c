#pragma once
// What the router mapping keeper needs of the port mapper, so that it can be driven by the
// process's VLNPortMapper or by a fake in tests. A mapping's status and external port are
// read through here too: only the mapper that owns a mapping may change them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/nat_port_mapping_manager.h"
#include "net/port_mapper.h"

namespace ha {

class RouterPortMapper {
 public:
  using Observer = std::function<void(const PortMapperNotification&)>;
  using ObserverId = uint64_t;

  virtual ~RouterPortMapper() = default;
  virtual void setProductID(std::string id) = 0;
  // Searches the router and waits: 0 external address known, 1 a router without one, 2 no router.
  virtual int scanRouter() = 0;
  // Starts a new search without waiting.
  virtual void refresh() = 0;
  virtual bool addPortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) = 0;
  virtual bool removePortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) = 0;
  virtual std::shared_ptr<PortMapping> portMappingMatchingMapping(
      const std::shared_ptr<PortMapping>& mapping) const = 0;
  virtual void shutdown() = 0;
  virtual std::optional<std::string> externalIPAddress() const = 0;
  virtual std::optional<std::string> routerIPAddress() const = 0;
  virtual int routerType() const = 0;
  virtual MappingStatus mappingStatus(const PortMapping& mapping) const = 0;
  virtual uint16_t externalPort(const PortMapping& mapping) const = 0;
  virtual ObserverId addObserver(std::string name, Observer observer) = 0;
  virtual void removeObserver(ObserverId id) = 0;
};

// The VLNPortMapper behind the interface.
class VLNRouterPortMapper : public RouterPortMapper {
 public:
  explicit VLNRouterPortMapper(VLNPortMapper& mapper) : mapper_(mapper) {}
  void setProductID(std::string id) override { mapper_.setProductID(std::move(id)); }
  int scanRouter() override { return mapper_.scanRouter(); }
  void refresh() override { mapper_.refresh(); }
  bool addPortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) override {
    return mapper_.addPortMapping(std::move(mapping), shouldWait);
  }
  bool removePortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) override {
    return mapper_.removePortMapping(std::move(mapping), shouldWait);
  }
  std::shared_ptr<PortMapping> portMappingMatchingMapping(const std::shared_ptr<PortMapping>& mapping) const override {
    return mapper_.portMappingMatchingMapping(mapping);
  }
  void shutdown() override { mapper_.shutdown(); }
  std::optional<std::string> externalIPAddress() const override { return mapper_.externalIPAddress(); }
  std::optional<std::string> routerIPAddress() const override { return mapper_.routerIPAddress(); }
  int routerType() const override { return mapper_.routerType(); }
  MappingStatus mappingStatus(const PortMapping& mapping) const override { return mapping.mappingStatus(); }
  uint16_t externalPort(const PortMapping& mapping) const override { return mapping.externalPort(); }
  ObserverId addObserver(std::string name, Observer observer) override {
    return mapper_.addObserver(std::move(name), std::move(observer));
  }
  void removeObserver(ObserverId id) override { mapper_.removeObserver(id); }

 private:
  VLNPortMapper& mapper_;
};

}  // namespace ha
