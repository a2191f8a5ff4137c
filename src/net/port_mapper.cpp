/*
 * Puts calls that can wait for the router's answer on top of a NAT port mapping manager, and
 * passes the manager's events on to observers as named notifications. A waiting call raises an
 * in-progress flag, hands the work over and runs the loop until an event handler clears the flag
 * or the timeout passes. The addresses and the router type are cached under a mutex. The flags and
 * the observers are used without it, so they belong to the thread that runs the loop.
 */
#include "net/port_mapper.h"

#include <chrono>
#include <thread>

#include "base/console_log.h"
#include "platform/run_loop.h"

using ha::MappingStatus;
using ha::PortMapping;

VLNPortMapper& VLNPortMapper::sharedInstance() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static VLNPortMapper* shared = new VLNPortMapper(ha::RunLoop::main());
  return *shared;
}

VLNPortMapper::VLNPortMapper(ha::RunLoop& loop, ha::NatPortMappingManager::Settings settings) : loop_(loop) {
  ha::NatPortMappingManager::Observers o;
  o.externalIPAddressDidChange = [this] { portMapperExternalIPAddressDidChange(); };
  o.willSearchForRouter = [this] { portMapperWillSearchForRouter(); };
  o.didFinishSearchForRouter = [this] { portMapperDidFinishSearchForRouter(); };
  o.mappingDidChangeStatus = [this](std::shared_ptr<PortMapping> m) {
    portMappingDidChangeMappingStatus(std::move(m));
  };
  o.didStartWork = [this] { portMapperDidStartWork(); };
  o.didFinishWork = [this] { portMapperDidFinishWork(); };
  manager_ = std::make_unique<ha::NatPortMappingManager>(loop, settings, std::move(o));
}

// The manager's callbacks hold `this`, so it goes first, while the members they use still exist.
VLNPortMapper::~VLNPortMapper() { manager_.reset(); }

void VLNPortMapper::start() { manager_->start(); }

void VLNPortMapper::refresh() {
  setExternalIPAddress(std::nullopt);
  setLocalIPAddress(std::nullopt);
  setRouterType(ha::kRouterTypeNone);
  // Raised before the manager starts: set afterwards, it could overwrite an answer that had
  // already come and leave scanRouter() waiting for nothing.
  routerScanInProgress_ = true;
  manager_->start();
}

// The flag comes by reference because handlers clear it while the loop runs below; a copy would
// stay true until the timeout.
bool VLNPortMapper::waitWhile(const bool& flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitTimeout_);
  while (flag) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ha::logError("Port mapper: no answer from the router within %.1f s", waitTimeout_);
      return false;
    }
    // Running the loop delivers the events that clear the flag; sleeping alone would end in the
    // timeout.
    loop_.runFor(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int VLNPortMapper::scanRouter() {
  refresh();
  // The outcome of the wait is not needed: what the manager knows by now decides. 0 means an
  // external address is known, 1 a router without one, 2 neither.
  waitWhile(routerScanInProgress_);
  if (manager_->externalIPAddress()) return 0;
  if (manager_->routerIPAddress()) return 1;
  return 2;
}

bool VLNPortMapper::addPortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) {
  if (!mapping) return false;
  addMappingInProgress_ = true;
  manager_->addPortMapping(mapping);
  if (!shouldWait) return true;
  // A wait that runs out answers failure and leaves the status to the router's answer.
  if (!waitWhile(addMappingInProgress_)) return false;
  // The flag falls when the manager has run out of work, not when this mapping succeeded, so the
  // mapping's own status gives the answer.
  return mapping->mappingStatus() == MappingStatus::Mapped;
}

bool VLNPortMapper::removePortMapping(std::shared_ptr<PortMapping> mapping, bool shouldWait) {
  if (!mapping) return false;
  // Without a known router there is no answer to wait for, so the removal succeeds at once, even
  // with `shouldWait`.
  if (routerType() == ha::kRouterTypeNone) {
    manager_->removePortMapping(mapping);
    return true;
  }
  removeMappingInProgress_ = true;
  manager_->removePortMapping(mapping);
  if (!shouldWait) return true;
  if (!waitWhile(removeMappingInProgress_)) return false;
  return mapping->mappingStatus() == MappingStatus::Unmapped;
}

std::shared_ptr<PortMapping> VLNPortMapper::portMappingMatchingMapping(
    const std::shared_ptr<PortMapping>& mapping) const {
  if (routerType() == ha::kRouterTypeNone || !mapping) return nullptr;
  for (auto& held : manager_->portMappings()) {
    if (held->localPort() != mapping->localPort() || held->desiredExternalPort() != mapping->desiredExternalPort())
      continue;
    // User info has to be absent on both sides or equal on both; present on one side only is no
    // match, even with the same ports.
    bool bothAbsent = held->userInfo().isNull() && mapping->userInfo().isNull();
    bool bothEqual =
        !held->userInfo().isNull() && !mapping->userInfo().isNull() && held->userInfo() == mapping->userInfo();
    if (bothAbsent || bothEqual) return held;
  }
  return nullptr;
}

void VLNPortMapper::shutdown() {
  manager_->stopBlocking();  // removes every mapping the manager holds
  // Deliver what the manager posted on its way out before the state is cleared.
  loop_.runFor(0.01);
  // Also ends a waitWhile() further up the stack, when an observer called shutdown() during the
  // wait.
  routerScanInProgress_ = addMappingInProgress_ = removeMappingInProgress_ = false;
  setExternalIPAddress(std::nullopt);
  setLocalIPAddress(std::nullopt);
  setRouterType(ha::kRouterTypeNone);
}

std::optional<std::string> VLNPortMapper::externalIPAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return external_;
}

void VLNPortMapper::setExternalIPAddress(std::optional<std::string> address) {
  // Kept outside the locked block, because the notification is posted after the lock is released:
  // an observer that calls externalIPAddress() would otherwise lock the same mutex again. Setting
  // an equal address still notifies, with the change flag false.
  bool changed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    changed = external_ != address;
    external_ = std::move(address);
  }
  ha::Value info = ha::Value::dictionary();
  info.set(ha::kChangeStatusKey, ha::Value::boolean(changed));
  postNotification({ha::kPortMapperExternalIPAddressDidChange, nullptr, info});
}

std::optional<std::string> VLNPortMapper::localIPAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return local_;
}

void VLNPortMapper::setLocalIPAddress(std::optional<std::string> address) {
  std::lock_guard<std::mutex> g(mutex_);
  local_ = std::move(address);
}

std::optional<std::string> VLNPortMapper::routerIPAddress() const { return manager_->routerIPAddress(); }

int VLNPortMapper::routerType() const {
  std::lock_guard<std::mutex> g(mutex_);
  return routerType_;
}

void VLNPortMapper::setRouterType(int type) {
  std::lock_guard<std::mutex> g(mutex_);
  routerType_ = type;
}

std::string VLNPortMapper::productID() const { return manager_->productID(); }
void VLNPortMapper::setProductID(std::string id) { manager_->setProductID(std::move(id)); }

VLNPortMapper::ObserverId VLNPortMapper::addObserver(std::string name, Observer observer) {
  ObserverId id = nextObserver_++;
  observers_[id] = {std::move(name), std::move(observer)};
  return id;
}

void VLNPortMapper::removeObserver(ObserverId id) { observers_.erase(id); }

void VLNPortMapper::postNotification(const ha::PortMapperNotification& n) {
  auto snapshot = observers_;  // an observer may add or remove observers
  // An empty name subscribes to every notification. An observer removed by an earlier one in this
  // round is still called, since the snapshot holds it.
  for (auto& [id, entry] : snapshot)
    if (entry.first.empty() || entry.first == n.name) entry.second(n);
}

void VLNPortMapper::portMapperExternalIPAddressDidChange() { setExternalIPAddress(manager_->externalIPAddress()); }

void VLNPortMapper::portMapperWillSearchForRouter() {
  postNotification({ha::kPortMapperWillStartSearchForRouterNotification, nullptr, {}});
}

void VLNPortMapper::portMapperDidFinishSearchForRouter() {
  setLocalIPAddress(manager_->localIPAddress());
  // This notifies at once, when the local address is already new but the router type is still the
  // previous one. An observer that needs all three should wait for the notification at the end of
  // the search.
  setExternalIPAddress(manager_->externalIPAddress());
  switch (manager_->mappingProtocol()) {
    case ha::MappingProtocol::UPnP:
      setRouterType(ha::kRouterTypeUPnP);
      break;
    case ha::MappingProtocol::NATPMP:
      setRouterType(ha::kRouterTypeNATPMP);
      break;
    default:
      setRouterType(ha::kRouterTypeNone);
      break;
  }
  // Cleared before observers are told, so that one which starts another scan from its callback
  // does not have its new flag wiped.
  routerScanInProgress_ = false;
  postNotification({ha::kPortMapperDidFinishSearchForRouterNotification, nullptr, {}});
}

void VLNPortMapper::portMappingDidChangeMappingStatus(std::shared_ptr<PortMapping> mapping) {
  postNotification({ha::kPortMappingDidChangeMappingStatusNotification, std::move(mapping), {}});
}

void VLNPortMapper::portMapperDidStartWork() {
  postNotification({ha::kPortMapperDidStartWorkNotification, nullptr, {}});
}

void VLNPortMapper::portMapperDidFinishWork() {
  // Work handed over after this event was posted is still to come: keep waiting for it.
  if (!manager_->isIdle()) return;
  // An idle manager ends all three kinds of wait together. As with the scan, the flags fall before
  // the notification, so work handed over by an observer keeps its own flag raised.
  routerScanInProgress_ = addMappingInProgress_ = removeMappingInProgress_ = false;
  postNotification({ha::kPortMapperDidFinishWorkNotification, nullptr, {}});
}
