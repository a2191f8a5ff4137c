/*
 * Converts a port mapping to its stored dictionary and back, and takes the agent's one mapping
 * through its life. A one-shot timer armed by start() leads to createPortMapping(), which scans,
 * clears the stored mapping, adds the new one and compares the port given with the port asked for.
 * From then on the mapper's notifications drive the code: status changes set the published port,
 * and failed searches record a problem and may arm a recheck. lastPortMappingStatus_ remembers the
 * last problem, with 0 for none, and so decides whether a recovery is reported. stopped_ is final
 * and makes late callbacks return early.
 */
#include "agent/router_mapping_keeper.h"

#include "agent/preferences.h"
#include "base/console_log.h"

namespace ha {
namespace {

namespace mapkey {
constexpr const char* kUserInfo = "userInfo";
constexpr const char* kPrivatePort = "privatePort";
constexpr const char* kDesiredPublicPort = "desiredPublicPort";
// The port the router gave, so that a later run can delete the mapping on the router.
constexpr const char* kPublicPort = "publicPort";
constexpr const char* kTransportProtocol = "transportProtocol";
}  // namespace mapkey

// Gives nothing for a missing key, a non-integer or a value outside 1 to 65535. The range is
// tested on the 64-bit value, so 65536 is refused instead of wrapping to 0 in the cast.
std::optional<uint16_t> portIn(const Value::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isInteger()) return std::nullopt;
  int64_t v = it->second.longLongValue();
  if (v <= 0 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

Value::Dictionary dictionaryRepresentation(const PortMapping& mapping) {
  Value::Dictionary d;
  if (!mapping.userInfo().isNull()) d.emplace(mapkey::kUserInfo, mapping.userInfo());
  d.emplace(mapkey::kPrivatePort, Value(int32_t(mapping.localPort())));
  d.emplace(mapkey::kDesiredPublicPort, Value(int32_t(mapping.desiredExternalPort())));
  d.emplace(mapkey::kTransportProtocol, Value(int32_t(mapping.transportProtocol())));
  // An external port of 0 means that the router has given none. The key is then left out, and
  // reading the dictionary back falls back to the desired port.
  if (mapping.externalPort()) d.emplace(mapkey::kPublicPort, Value(int32_t(mapping.externalPort())));
  return d;
}

std::shared_ptr<PortMapping> portMappingWithDictionaryRepresentation(const Value::Dictionary& d) {
  auto local = portIn(d, mapkey::kPrivatePort);
  auto desired = portIn(d, mapkey::kDesiredPublicPort);
  // Both ports are required. User info and protocol are optional: a protocol that is missing or
  // out of range leaves the mapping at TCP.
  if (!local || !desired) return nullptr;
  Value info;
  if (auto it = d.find(mapkey::kUserInfo); it != d.end() && it->second.isDictionary()) info = it->second;
  auto mapping = std::make_shared<PortMapping>(*local, *desired, TransportProtocol::TCP, std::move(info));
  if (auto it = d.find(mapkey::kTransportProtocol); it != d.end() && it->second.isInteger()) {
    int32_t p = it->second.intValue();
    if (p >= int32_t(TransportProtocol::UDP) && p <= int32_t(TransportProtocol::Both))
      mapping->setTransportProtocol(TransportProtocol(p));
  }
  // Stored forms without the port the router gave name the one asked for.
  mapping->setPreviouslyMappedExternalPort(portIn(d, mapkey::kPublicPort).value_or(*desired));
  return mapping;
}

RouterMappingKeeper::RouterMappingKeeper(RouterPortMapper& mapper, NetworkServiceTimers& timers,
                                         Preferences& preferences, Settings settings, Hooks hooks)
    : mapper_(mapper),
      timers_(timers),
      preferences_(preferences),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)) {}

// The callbacks capture this, so none may outlive the object. Unlike stop(), this leaves the
// mapping on the router; after a stop() the list is empty and the timer ids are 0, so nothing is
// cancelled twice.
RouterMappingKeeper::~RouterMappingKeeper() {
  for (auto id : observers_) mapper_.removeObserver(id);
  if (createTimer_) timers_.cancelTimer(createTimer_);
  if (recheckTimer_) timers_.cancelTimer(recheckTimer_);
}

void RouterMappingKeeper::start() {
  if (started_ || stopped_) return;
  started_ = true;
  observers_.push_back(
      mapper_.addObserver(kPortMappingDidChangeMappingStatusNotification,
                          [this](const PortMapperNotification& n) { portMappingDidChangeMappingStatus(n.mapping); }));
  observers_.push_back(
      mapper_.addObserver(kPortMapperDidFinishSearchForRouterNotification,
                          [this](const PortMapperNotification&) { portMapperDidFinishSearchForRouter(); }));
  createTimer_ = timers_.scheduleTimer(settings_.startupDelay, false, [this] {
    // The timer has fired, so its id is cleared before the long call; a stop() that runs during
    // the waits then has no spent id to cancel.
    createTimer_ = 0;
    createPortMapping();
  });
}

void RouterMappingKeeper::stop(bool wait) {
  if (stopped_) return;
  // Set before the removal below, which may wait, so that callbacks arriving meanwhile return at
  // once.
  stopped_ = true;
  for (auto id : observers_) mapper_.removeObserver(id);
  observers_.clear();
  if (createTimer_) timers_.cancelTimer(createTimer_);
  if (recheckTimer_) timers_.cancelTimer(recheckTimer_);
  createTimer_ = recheckTimer_ = 0;
  // The mapping in hand; else the one a previous run stored.
  std::shared_ptr<PortMapping> target = mapping_;
  if (!target)
    if (auto stored = preferences_.preferencePortMapping()) target = portMappingWithDictionaryRepresentation(*stored);
  if (target) mapper_.removePortMapping(target, wait);
  mapping_.reset();
  wanPort_ = -1;
  mapper_.shutdown();
}

// Asks for the preferred external port, or for the listening port when the preference is 0. With
// listening port 5000, a preference of 0 asks for 5000 and one of 6000 asks for external 6000 to
// local 5000.
std::shared_ptr<PortMapping> RouterMappingKeeper::agentMapping() {
  uint16_t wan = preferences_.preferenceWANPort();
  uint16_t desired = wan != 0 ? wan : settings_.listeningPort;
  Value info = Value::dictionary();
  info.set("active", Value::boolean(true));
  info.set("mappingTitle", kRouterMappingTitle);
  info.set("referenceString", settings_.agentID);
  return std::make_shared<PortMapping>(settings_.listeningPort, desired, TransportProtocol::TCP, std::move(info));
}

// A port counts as the user's when it is set and differs from the learned one: 6000 with 6000
// learned is the router's choice, 7000 with 6000 learned is the user's.
bool RouterMappingKeeper::portIsFixedByUser() {
  uint16_t wan = preferences_.preferenceWANPort();
  return wan != 0 && wan != preferences_.preferenceLearnedWANPort();
}

void RouterMappingKeeper::createPortMapping() {
  if (stopped_) return;
  mapper_.setProductID(kRouterMappingProductID);
  // Each wait below turns the loop, so stop() may have run when it returns.
  const int scan = mapper_.scanRouter();
  if (stopped_) return;
  auto mapping = agentMapping();
  if (mapper_.portMappingMatchingMapping(mapping)) return;
  // The mapping of an earlier run is removed, and the answer awaited, before the new one is added,
  // so that the old one does not stay on the router beside it.
  if (auto stored = preferences_.preferencePortMapping())
    if (auto previous = portMappingWithDictionaryRepresentation(*stored)) mapper_.removePortMapping(previous, true);
  if (stopped_) return;
  // Set before the add, because status notifications that arrive during the wait are compared with
  // mapping_ and would otherwise be ignored.
  mapping_ = mapping;
  const bool active = mapper_.addPortMapping(mapping, true);
  if (stopped_) return;

  if (!active) {
    // The search has already reported what is wrong with the router, when it found that.
    if (lastPortMappingStatus_ == 0)
      reportRouterProblem(scan == 2 ? RecentError::RouterNotFound : RecentError::IncompatibleRouter);
    // mapping_ is kept after a failure, so a later notification that it is mapped still counts as
    // a recovery, and stop() still removes it.
    return;
  }
  const uint16_t desired = mapping->desiredExternalPort();
  const uint16_t external = mapper_.externalPort(*mapping);
  // Must be decided before the preferences are written below, since that write makes the port a
  // learned one. If the user set 7000 and the router gives 7001, the mapping is given up.
  if (external != desired && portIsFixedByUser()) {
    logError("The router will not forward external port %d; the mapping is removed.", int(desired));
    hooks_.recordError(RecentError::RouterPortInUse, {std::to_string(desired)});
    lastPortMappingStatus_ = recentErrorRow(RecentError::RouterPortInUse).code;
    if (!mapper_.removePortMapping(mapping, true))
      logError("The mapping of port %d could not be removed from the router.", int(desired));
    mapping_.reset();
    wanPort_ = -1;
    return;
  }
  // Both preferences get the same value, which keeps the port from counting as the user's. With
  // listening port 5000, no preference and 5001 given, both become 5001 and the next start asks
  // for 5001.
  if (!portIsFixedByUser() &&
      (preferences_.preferenceWANPort() != external || preferences_.preferenceLearnedWANPort() != external)) {
    // Asked for again next time; noted as learned, so that a router that later gives
    // another port is followed rather than reported.
    preferences_.setPreferenceWANPort(external);
    preferences_.setPreferenceLearnedWANPort(external);
  }
  if (hooks_.statusChanged) hooks_.statusChanged();
  // Stored only after the router's answer, so that the external port it gave is part of the
  // record.
  preferences_.setPreferencePortMapping(dictionaryRepresentation(*mapping));
  if (lastPortMappingStatus_ != 0) reportRecovery();
}

void RouterMappingKeeper::portMappingDidChangeMappingStatus(const std::shared_ptr<PortMapping>& mapping) {
  // Only the agent's own mapping counts; a removed earlier one says nothing about it.
  if (stopped_ || !mapping || mapping != mapping_) return;
  // Any other status withdraws the port but keeps mapping_, so the same mapping can become active
  // again.
  if (mapper_.mappingStatus(*mapping) != MappingStatus::Mapped) {
    wanPort_ = -1;
    return;
  }
  const uint16_t external = mapper_.externalPort(*mapping);
  if (external != mapping->desiredExternalPort())
    logf("The router forwards external port %d to this computer, not port %d.", int(external),
         int(mapping->desiredExternalPort()));
  wanPort_ = external;
  if (lastPortMappingStatus_ != 0) reportRecovery();
  if (hooks_.statusChanged) hooks_.statusChanged();
}

void RouterMappingKeeper::portMapperDidFinishSearchForRouter() {
  if (stopped_ || mapper_.externalIPAddress()) return;
  // No recheck is armed when no router was found; that happens only for a router that is there but
  // gives no external address.
  if (!mapper_.routerIPAddress()) {
    reportRouterProblem(RecentError::RouterNotFound);
    return;
  }
  const RecentError problem =
      mapper_.routerType() == kRouterTypeNone ? RecentError::IncompatibleRouter : RecentError::RouterHasNoWANAddress;
  // The same problem again is not recorded twice and waits 120 s. A different one is recorded and
  // starts over at 30 s.
  if (lastPortMappingStatus_ == recentErrorRow(problem).code) {
    scheduleRecheck(kRouterRecheckSeconds);
  } else {
    reportRouterProblem(problem);
    scheduleRecheck(kRouterFirstRecheckSeconds);
  }
}

void RouterMappingKeeper::checkRouter() {
  if (stopped_) return;
  // Does not wait: the result comes back through portMapperDidFinishSearchForRouter(), which may
  // arm the next recheck.
  mapper_.refresh();
}

void RouterMappingKeeper::scheduleRecheck(double seconds) {
  // At most one recheck is pending; a new one replaces it.
  if (recheckTimer_) timers_.cancelTimer(recheckTimer_);
  recheckTimer_ = timers_.scheduleTimer(seconds, false, [this] {
    recheckTimer_ = 0;
    checkRouter();
  });
}

void RouterMappingKeeper::reportRouterProblem(RecentError error) {
  if (hooks_.recordError) hooks_.recordError(error, {});
  lastPortMappingStatus_ = recentErrorRow(error).code;
}

void RouterMappingKeeper::reportRecovery() {
  if (hooks_.recordError) hooks_.recordError(RecentError::RecoveredFromRouterError, {});
  lastPortMappingStatus_ = 0;
}

}  // namespace ha
