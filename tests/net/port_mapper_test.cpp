// labels: integration concurrency
#include "net/port_mapper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <vector>

#include "net/avahi_lab.h"
#include "net/router_lab.h"
#include "platform/run_loop.h"

using ha::MappingStatus;
using ha::PortMapperNotification;
using ha::PortMapping;
using ha::RunLoop;
using ha::TransportProtocol;
using namespace ha::test;

namespace {

// Bounds the search at one second for UPnP and two for NAT-PMP, so cases with a silent router end
// soon. Settings not named here keep their defaults, among them the 3600-second lifetime that
// later checks expect in the request log.
ha::NatPortMappingManager::Settings quick() {
  ha::NatPortMappingManager::Settings s;
  s.upnpDiscoveryMilliseconds = 1000;
  s.natpmpTimeoutSeconds = 2;
  return s;
}

// Uses one number for the local and the external port. Without info the mapping carries a null
// value, which does not match a mapping that has a dictionary.
std::shared_ptr<PortMapping> tcpMapping(uint16_t port, ha::Value info = ha::Value()) {
  return std::make_shared<PortMapping>(port, port, TransportProtocol::TCP, std::move(info));
}

// Only the reference differs between callers, so two results match exactly when their ref is the
// same.
ha::Value agentInfo(const char* ref) {
  ha::Value v = ha::Value::dictionary();
  v.set("active", ha::Value::boolean(true));
  v.set("mappingTitle", "HalvoAgent Mapping");
  v.set("referenceString", ref);
  return v;
}

// Ties a mapper to a simulated router network. A test starts a responder, drives the mapper
// through loop_, and then reads the responder's request log to see what really reached the router.
class RouterLab : public ::testing::Test, public RouterLabNetwork {
 protected:
  void SetUp() override { ASSERT_TRUE(enter()); }
  void TearDown() override {
    // The mapper goes first, while the network it talks through still exists.
    mapper_.reset();
    leave();
  }
  // No mapper, no responder, no gateway and no request log: ready for the next case.
  void resetLab() {
    mapper_.reset();
    RouterLabNetwork::resetLab();
  }
  // Creates the mapper on first use. The settings count only in that call and are ignored while a
  // mapper exists, so a test with its own settings must pass them first or call resetLab() before.
  VLNPortMapper& mapper(ha::NatPortMappingManager::Settings settings = quick()) {
    if (!mapper_) mapper_ = std::make_unique<VLNPortMapper>(loop_, settings);
    return *mapper_;
  }

  // Declared before mapper_, so it is destroyed after the mapper that was built on it.
  RunLoop loop_;
  std::unique_ptr<VLNPortMapper> mapper_;
};

}  // namespace

TEST_F(RouterLab, UPnPRouterMapsAndUnmaps) {
  startResponder("upnp");
  std::vector<std::string> seen;
  std::vector<MappingStatus> statuses;
  mapper().addObserver("", [&](const PortMapperNotification& n) {
    seen.push_back(n.name);
    // Notifications without a mapping are recorded by name only, so statuses holds just the steps
    // of the mapping itself.
    if (!n.mapping) return;
    statuses.push_back(n.mapping->mappingStatus());
    EXPECT_TRUE(loop_.isCurrentThread());
  });
  // 0 stands for a usable router. NoRouterAndSilentRouter covers the other answers: 1 for a
  // gateway that speaks neither protocol, 2 for no default route.
  EXPECT_EQ(mapper().scanRouter(), 0);
  EXPECT_EQ(mapper().routerType(), ha::kRouterTypeUPnP);
  EXPECT_EQ(mapper().externalIPAddress(), "11.22.33.44");
  EXPECT_EQ(mapper().localIPAddress(), kLanHost);
  EXPECT_EQ(mapper().routerIPAddress(), kGateway);

  auto m = tcpMapping(4242, agentInfo("agent-1"));
  ASSERT_TRUE(mapper().addPortMapping(m, true));
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Mapped);
  EXPECT_EQ(m->externalPort(), 4242);
  // The search string stops before the lease at the end of the log line, so this check holds for
  // any lease length.
  EXPECT_NE(readFile(log()).find(std::string("ADD 4242 4242 TCP ") + kLanHost), std::string::npos) << readFile(log());
  // Two notifications; each reads the mapping's status when it is delivered, so on a slow
  // machine the first may already see the final one.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses.back(), MappingStatus::Mapped);

  // Matching compares ports and user information, not the protocol.
  auto same = std::make_shared<PortMapping>(4242, 4242, TransportProtocol::UDP, agentInfo("agent-1"));
  // The result is the registered object m, not the equal one passed in. The three lookups after it
  // each change one thing: other information, none, or another port.
  EXPECT_EQ(mapper().portMappingMatchingMapping(same), m);
  EXPECT_EQ(mapper().portMappingMatchingMapping(tcpMapping(4242, agentInfo("agent-2"))), nullptr);
  EXPECT_EQ(mapper().portMappingMatchingMapping(tcpMapping(4242)), nullptr);
  EXPECT_EQ(mapper().portMappingMatchingMapping(tcpMapping(4243, agentInfo("agent-1"))), nullptr);

  ASSERT_TRUE(mapper().removePortMapping(m, true));
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Unmapped);
  EXPECT_NE(readFile(log()).find("DELETE 4242 TCP"), std::string::npos);
  for (const char* name : {ha::kPortMapperWillStartSearchForRouterNotification,
                           ha::kPortMapperDidFinishSearchForRouterNotification, ha::kPortMapperDidStartWorkNotification,
                           ha::kPortMapperDidFinishWorkNotification, ha::kPortMapperExternalIPAddressDidChange})
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
}

// Nothing answers the UPnP discovery here, so the search has to go on to NAT-PMP to find the
// router.
TEST_F(RouterLab, NatPmpWhenNoIGDAnswers) {
  startResponder("natpmp");
  EXPECT_EQ(mapper().scanRouter(), 0);
  EXPECT_EQ(mapper().routerType(), ha::kRouterTypeNATPMP);
  EXPECT_EQ(mapper().externalIPAddress(), "11.22.33.44");
  EXPECT_EQ(mapper().localIPAddress(), kLanHost);
  auto m = tcpMapping(4242);
  ASSERT_TRUE(mapper().addPortMapping(m, true));
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Mapped);
  EXPECT_NE(readFile(log()).find("MAP TCP 4242 4242 3600"), std::string::npos) << readFile(log());
  ASSERT_TRUE(mapper().removePortMapping(m, true));
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Unmapped);
  // NAT-PMP has no separate delete request: a mapping is removed by asking for it again with
  // external port 0 and lifetime 0, the last two numbers of this log line.
  EXPECT_NE(readFile(log()).find("MAP TCP 4242 0 0"), std::string::npos) << readFile(log());
}

TEST_F(RouterLab, NatPmpMappingIsRenewedAtHalfItsLifetime) {
  startResponder("natpmp");
  auto settings = quick();
  // With a lifetime of 2 seconds the renewal falls due after about 1 second, well within the
  // 5-second wait below.
  settings.natpmpLifetimeSeconds = 2;
  int statusChanges = 0;
  mapper(settings).addObserver(ha::kPortMappingDidChangeMappingStatusNotification,
                               [&](const PortMapperNotification&) { ++statusChanges; });
  auto m = tcpMapping(4242);
  ASSERT_TRUE(mapper().addPortMapping(m, true));
  // Counts the matching requests in the log; the final 2 is the lifetime. The first hit is the
  // original mapping, so a count of 2 proves one renewal. Stepping at forward by one keeps find
  // from returning the same hit again.
  auto renewals = [&] {
    std::string requests = readFile(log());
    size_t n = 0;
    for (size_t at = 0; (at = requests.find("MAP TCP 4242 4242 2", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor(5, [&] {
    // Notifications are delivered on this loop's thread, so the wait has to keep the loop running
    // instead of just sleeping.
    loop_.runFor(0.01);
    return renewals() >= 2;
  })) << readFile(log());
  // Gives a notification caused by the renewal time to arrive, so that the count below would show
  // it.
  loop_.runFor(0.1);
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Mapped);
  EXPECT_EQ(statusChanges, 2);  // trying, mapped: a renewal changes nothing visible
}

// A mapping of a previous run, known only by the ports it was stored with, is deleted on
// the router: UPnP DeletePortMapping with its external port, NAT-PMP a lifetime of 0. The
// deletion finds the router first when no search was made yet.
TEST_F(RouterLab, AMappingOfAPreviousRunIsDeletedOnTheRouter) {
  struct Case {
    const char* mode;
    bool searchedFirst;
    const char* request;
  };
  for (const Case& c : {Case{"upnp", true, "DELETE 5000 TCP"}, Case{"upnp", false, "DELETE 5000 TCP"},
                        Case{"natpmp", true, "MAP TCP 4242 0 0"}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.searchedFirst ? " after a search" : " before any search"));
    startResponder(c.mode);
    if (c.searchedFirst) {
      ASSERT_EQ(mapper().scanRouter(), 0);
    }
    // The local port 4242 and the external port 5000 differ on purpose: the log then shows that
    // UPnP deletes by the external port and NAT-PMP by the local one.
    auto previous = std::make_shared<PortMapping>(4242, 5000, TransportProtocol::TCP, agentInfo("agent-1"));
    previous->setPreviouslyMappedExternalPort(5000);
    EXPECT_TRUE(mapper().removePortMapping(previous, true));
    // The log is polled because the removal may answer before the router has recorded the request.
    EXPECT_TRUE(waitFor(10, [&] {
      loop_.runFor(0.01);
      return readFile(log()).find(c.request) != std::string::npos;
    })) << readFile(log());
    EXPECT_EQ(previous->mappingStatus(), MappingStatus::Unmapped);
    // The first two cases wait for the same log line, so an old log would satisfy the second at
    // once. A new mapper is needed too, or "before any search" would not be true.
    resetLab();
  }
}

// UPnP mappings carry a finite lease that is renewed before it ends; a router that takes
// only permanent leases gets a permanent one.
TEST_F(RouterLab, UPnPLeasesAreFiniteAndRenewedUnlessTheRouterTakesOnlyPermanentOnes) {
  // Callers include the lease and the newline in the line, so a lease of 2 cannot match a longer
  // number that starts with 2.
  auto adds = [&](const std::string& line) {
    std::string requests = readFile(log());
    size_t n = 0;
    for (size_t at = 0; (at = requests.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string added = std::string("ADD 4242 4242 TCP ") + kLanHost;
  {
    startResponder("upnp");
    auto settings = quick();
    // A second ADD with the same 2-second lease can only be the renewal, since the test adds the
    // mapping once.
    settings.upnpLeaseSeconds = 2;
    auto m = tcpMapping(4242);
    ASSERT_TRUE(mapper(settings).addPortMapping(m, true));
    ASSERT_TRUE(waitFor(10, [&] {
      loop_.runFor(0.01);
      return adds(added + " 2\n") >= 2;
    })) << readFile(log());
    EXPECT_EQ(m->mappingStatus(), MappingStatus::Mapped);
    // Without this, mapper() below would return the existing mapper with its 2-second lease.
    resetLab();
  }
  startResponder("upnp", false, "--permanent-only");
  auto m = tcpMapping(4242);
  ASSERT_TRUE(mapper().addPortMapping(m, true));
  // The finite lease is tried once and refused, then lease 0, which means permanent in UPnP, is
  // tried once and accepted. The exact counts also rule out repeated attempts.
  EXPECT_EQ(adds(added + " 3600\n"), 1u) << readFile(log());
  EXPECT_EQ(adds(added + " 0\n"), 1u) << readFile(log());
}

// A router that never answers the mapping: the facade's wait gives up, answers NO and
// leaves the status to the manager, which is still trying.
TEST_F(RouterLab, WaitThatRunsOutAnswersNoAndLeavesTheStatus) {
  startResponder("natpmp", false, "--silent-maps");
  auto& pm = mapper();
  // Searching beforehand keeps the discovery time out of the short wait set next.
  ASSERT_EQ(pm.scanRouter(), 0);
  // Half a second is shorter than the 2-second NAT-PMP timeout from quick(), so the wait ends
  // while the manager is still trying.
  pm.setWaitTimeoutSeconds(0.5);
  auto m = tcpMapping(4242);
  EXPECT_FALSE(pm.addPortMapping(m, true));
  EXPECT_EQ(m->mappingStatus(), MappingStatus::Trying);
}

TEST_F(RouterLab, RefusedMappingAnswersNo) {
  for (const char* mode : {"upnp", "natpmp"}) {
    SCOPED_TRACE(mode);
    startResponder(mode, true);
    auto m = tcpMapping(4242);
    EXPECT_TRUE(mapper().addPortMapping(m, false));  // without waiting: true before any answer
    // The unwaited call above says nothing about the outcome, so the loop runs until the attempt
    // is over and the status is final.
    ASSERT_TRUE(waitFor(10, [&] {
      loop_.runFor(0.01);
      return !mapper().addMappingInProgress();
    }));
    EXPECT_EQ(m->mappingStatus(), MappingStatus::Unmapped);
    EXPECT_FALSE(mapper().addPortMapping(tcpMapping(4243), true));
    resetLab();
  }
}

// Both halves use the same mapper, so the second scan must look at the network again and not
// repeat its earlier answer of 2.
TEST_F(RouterLab, NoRouterAndSilentRouter) {
  // No default route at all: no router.
  EXPECT_EQ(mapper().scanRouter(), 2);
  EXPECT_EQ(mapper().routerType(), ha::kRouterTypeNone);
  // A removal without a router answers at once.
  EXPECT_TRUE(mapper().removePortMapping(tcpMapping(4242), true));

  // A gateway that speaks neither protocol: a router, but of no use.
  withGateway();
  EXPECT_EQ(mapper().scanRouter(), 1);
  EXPECT_EQ(mapper().routerType(), ha::kRouterTypeNone);
  EXPECT_EQ(mapper().externalIPAddress(), std::nullopt);
}

TEST_F(RouterLab, ShutdownRemovesEveryMapping) {
  startResponder("upnp");
  ASSERT_EQ(mapper().scanRouter(), 0);
  auto a = tcpMapping(4242), b = tcpMapping(4250);
  ASSERT_TRUE(mapper().addPortMapping(a, true));
  ASSERT_TRUE(mapper().addPortMapping(b, true));
  mapper().shutdown();
  // The log is read without running the loop again, so the deletions must have reached the router
  // by the time shutdown() returns.
  std::string requests = readFile(log());
  EXPECT_NE(requests.find("DELETE 4242 TCP"), std::string::npos) << requests;
  EXPECT_NE(requests.find("DELETE 4250 TCP"), std::string::npos) << requests;
  EXPECT_EQ(a->mappingStatus(), MappingStatus::Unmapped);
  EXPECT_EQ(b->mappingStatus(), MappingStatus::Unmapped);
  EXPECT_EQ(mapper().routerType(), ha::kRouterTypeNone);
  EXPECT_EQ(mapper().externalIPAddress(), std::nullopt);
}

// Needs no router network, since the address is set by hand. Every call notifies, even one that
// changes nothing, and the flag in userInfo tells the two apart.
TEST(PortMapper, SettingTheSameExternalAddressTwice) {
  RunLoop loop;
  VLNPortMapper mapper(loop, quick());
  std::vector<bool> changes;
  mapper.addObserver(ha::kPortMapperExternalIPAddressDidChange, [&](const PortMapperNotification& n) {
    changes.push_back(n.userInfo.find(ha::kChangeStatusKey)->boolValue());
  });
  mapper.setExternalIPAddress("198.51.100.4");
  mapper.setExternalIPAddress("198.51.100.4");
  mapper.setExternalIPAddress(std::nullopt);
  // No address to the first one is a change, the same address again is not, and clearing it is a
  // change again. The loop never runs here, so the notifications arrive within the calls.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
  // Unknown means that no search was made yet, unlike None, which is the result of a search that
  // found nothing usable.
  EXPECT_EQ(mapper.routerType(), ha::kRouterTypeUnknown);
  EXPECT_EQ(mapper.portMappingMatchingMapping(nullptr), nullptr);
}
