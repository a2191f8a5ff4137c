// labels: integration
#include "net/bonjour_service_publisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "net/avahi_lab.h"
#include "platform/run_loop.h"
#include "support/private_dbus.h"

using ha::RunLoop;
using namespace ha::test;

namespace {

// Supplies the three values a publisher asks of a connection and opens no socket, so the published
// ports need not be free. The context halvoagent becomes the service type _halvoagent._tcp that
// the tests browse for.
class FakeConnection : public ha::PublishableConnection {
 public:
  FakeConnection(ha::FourCC role, uint16_t port) : role_(role), port_(port) {}
  ha::FourCC role() const override { return role_; }
  std::string socketUsageContext() const override { return "halvoagent"; }
  uint16_t port() const override { return port_; }

 private:
  ha::FourCC role_;
  uint16_t port_;
};

// A connection with the one role that the tests see accepted for publishing.
std::shared_ptr<FakeConnection> listener(uint16_t port) {
  return std::make_shared<FakeConnection>(ha::kListenerRole, port);
}

// Turns the loop until pred holds, at most `seconds`.
template <typename F>
bool runUntil(RunLoop& loop, double seconds, F pred) {
  // Unlike waitFor(), which only sleeps, this runs the loop between checks, so the daemon's
  // answers can reach the publisher. The predicate is checked before the deadline, so one that
  // already holds succeeds without a turn of the loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.runFor(0.02);
  }
  return true;
}

// One Avahi daemon on the loopback of the lab's namespace.
class BonjourLab : public AvahiLab {
 protected:
  // Reset daemon_ before starting another: the new daemon is constructed before the assignment
  // lets go of the old one, and both would use the same hosta.conf and hosta.log.
  void startDaemon(const std::string& interfaces = "lo") {
    daemon_ = std::make_unique<AvahiDaemon>(ns_, bus_->address(), interfaces, "hosta", dir_);
    ASSERT_TRUE(daemon_->waitUntilRunning()) << daemon_->log();
  }
  // The qualified name is needed: within the class, plain browse means this member, which takes no
  // arguments.
  std::string browse() { return ha::test::browse(bus_->address(), "_halvoagent._tcp"); }

  std::unique_ptr<AvahiDaemon> daemon_;
  RunLoop loop_;
};

}  // namespace

TEST(ServicePublisher, BaseClassRefuses) {
  VLNServicePublisher base;
  const auto started = base.startPublishingForConnection(listener(1));
  EXPECT_FALSE(started);
  EXPECT_EQ(started.code(), -4175);
  EXPECT_EQ(started.why(), "Subclass not implemented");
  EXPECT_EQ(started.error()->domain(), ha::kOSStatusErrorDomain);
  // The refusal is only returned. daemonRefusal() stays 0 because no daemon was asked.
  EXPECT_EQ(base.daemonRefusal(), 0);
  base.setLabel("Front");
  EXPECT_NE(base.description().find(" Front"), std::string::npos);
}

TEST(BonjourServicePublisher, NamesTypesAndRefusals) {
  RunLoop loop;
  VLNBonjourServicePublisher unnamed(std::nullopt, std::nullopt, loop);
  EXPECT_EQ(unnamed.serviceName(), "didadiduvir");
  EXPECT_EQ(unnamed.domainName(), "");
  // The label follows the service name until one is set, and setting it does not rename the
  // service.
  EXPECT_EQ(unnamed.label(), "didadiduvir");
  unnamed.setLabel("Shown");
  EXPECT_EQ(unnamed.label(), "Shown");
  VLNBonjourServicePublisher named("Named", "example.", loop);
  // copy() answers a pointer to the base class, hence the cast. The copy shares name and domain
  // but has an identifier of its own.
  auto copy = std::dynamic_pointer_cast<VLNBonjourServicePublisher>(named.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->serviceName(), "Named");
  EXPECT_EQ(copy->domainName(), "example.");
  EXPECT_EQ(copy->label(), "Named");
  EXPECT_NE(copy->identifier(), named.identifier());
  EXPECT_EQ(VLNBonjourServicePublisher::serviceTypeForContext("halvoagent"), "_halvoagent._tcp.");
  EXPECT_EQ(VLNBonjourServicePublisher::avahiForm("_halvoagent._tcp."), "_halvoagent._tcp");

  // Not a listener, or nothing at all: -72006 with its text.
  for (auto conn : {std::make_shared<FakeConnection>(ha::FourCC("serv"), 4000), std::shared_ptr<FakeConnection>()}) {
    // Both are refused in the returned result, before a daemon matters: this test starts none.
    const auto started = unnamed.startPublishingForConnection(conn);
    EXPECT_FALSE(started);
    EXPECT_EQ(started.code(), -72006);
    EXPECT_EQ(started.why(), "Connection must be listening to publish");
  }
  // Stopping an idle publisher returns at once.
  unnamed.stopPublishing();
  EXPECT_FALSE(unnamed.isPublishing());
}

TEST_F(BonjourLab, PublishesVisiblyAndStops) {
  startDaemon();
  struct Case {
    std::optional<std::string> name;
    // avahi-browse prints special characters as a backslash and three decimal digits: @ is 64, so
    // \064, and a space is 32, so \032.
    std::string seenAs;
    uint16_t port;
  };
  for (const Case& c :
       {Case{"HalvoAgent@lab box", "HalvoAgent\\064lab\\032box", 4242}, Case{std::nullopt, "didadiduvir", 4243}}) {
    VLNBonjourServicePublisher pub(c.name, std::nullopt, loop_);
    ASSERT_TRUE(pub.startPublishingForConnection(listener(c.port)));
    EXPECT_FALSE(pub.isPublishing());  // only the daemon's confirmation makes it so
    ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.isPublishing(); })) << pub.daemonRefusal();
    EXPECT_EQ(pub.daemonRefusal(), 0);

    // A second start while publishing.
    const auto again = pub.startPublishingForConnection(listener(c.port));
    // The second start is refused in its result and leaves the running publication as it was.
    EXPECT_FALSE(again);
    EXPECT_EQ(again.code(), -72003);
    EXPECT_EQ(again.why(), "Publishing already in progress");
    EXPECT_TRUE(pub.isPublishing());

    std::string seen = browse();
    // The resolved line gives name, type, domain, host, address and port in this order. The
    // address is the loopback's because the daemon is allowed only on lo.
    EXPECT_NE(seen.find(";" + c.seenAs + ";_halvoagent._tcp;local;hosta.local;127.0.0.1;" + std::to_string(c.port)),
              std::string::npos)
        << seen;

    // The stop is complete when the call returns: the loop does not turn before the checks.
    // wasHalted() stays false because the stop was asked for. The browser may see the removal a
    // little later, hence the polling.
    pub.stopPublishing();
    EXPECT_FALSE(pub.isPublishing());
    EXPECT_FALSE(pub.isStopping());
    EXPECT_FALSE(pub.wasHalted());
    EXPECT_TRUE(waitFor(3, [&] { return browse().find(c.seenAs) == std::string::npos; }));
  }
}

TEST_F(BonjourLab, CollisionWhileRegisteringIsReportedNotReturned) {
  startDaemon();
  NamespacedProcess other(nullptr,
                          {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "avahi-publish", "-s", "Taken Name",
                           "_halvoagent._tcp", "5000"},
                          false, dir_ + "/publish.log");
  // The other service must hold the name first; otherwise ours could win it and no collision would
  // be reported.
  ASSERT_TRUE(waitFor(5, [&] { return readFile(dir_ + "/publish.log").find("Established") != std::string::npos; }));

  VLNBonjourServicePublisher pub("Taken Name", std::nullopt, loop_);
  // The start itself succeeds, since the collision is known only once the loop has run. It then
  // shows in daemonRefusal().
  ASSERT_TRUE(pub.startPublishingForConnection(listener(4244)));
  ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.daemonRefusal() != 0; }));
  EXPECT_EQ(pub.daemonRefusal(), -72001);
  EXPECT_FALSE(pub.isPublishing());
  // Nothing had been published yet, so nothing was halted; the later test of a lost name expects
  // true here.
  EXPECT_FALSE(pub.wasHalted());
  // No automatic rename: nothing of ours appears under another name.
  loop_.runFor(0.5);
  std::string seen = browse();
  EXPECT_EQ(seen.find("Taken\\032Name\\032#2"), std::string::npos) << seen;
}

TEST_F(BonjourLab, NameOverSixtyThreeBytesIsReportedNotReturned) {
  startDaemon();
  // A DNS label holds at most 63 bytes, so 64 is the shortest name that is too long. Its code,
  // -72000, differs from the collision's -72001.
  VLNBonjourServicePublisher pub(std::string(64, 'n'), std::nullopt, loop_);
  ASSERT_TRUE(pub.startPublishingForConnection(listener(4245)));
  ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.daemonRefusal() != 0; }));
  EXPECT_EQ(pub.daemonRefusal(), -72000);
  EXPECT_FALSE(pub.isPublishing());
}

// A peer on another link publishes the same name; once the links are joined, our daemon
// loses the name it had published.
TEST_F(BonjourLab, CollisionAfterPublishingHaltsThePublication) {
  NetNamespace peer("peer");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(linkNamespaces(ns_, "veth-a", "10.231.7.1/24", peer, "veth-b", "10.231.7.2/24", false, true));
  // The daemon must be allowed on veth-a as well, or it would never hear the peer's claim to the
  // name.
  startDaemon("lo,veth-a");
  // Only one process at a time can own Avahi's well-known name on a bus, so the second daemon
  // needs a bus of its own.
  StandaloneBus peerBus(dir_);
  AvahiDaemon peerDaemon(peer, peerBus.address(), "veth-b", "hostb", dir_);
  ASSERT_TRUE(peerDaemon.waitUntilRunning()) << peerDaemon.log();
  NamespacedProcess peerService(nullptr,
                                {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + peerBus.address(), "avahi-publish", "-s",
                                 "Shared Name", "_halvoagent._tcp", "6000"},
                                false, dir_ + "/peer-publish.log");
  ASSERT_TRUE(
      waitFor(5, [&] { return readFile(dir_ + "/peer-publish.log").find("Established") != std::string::npos; }));

  VLNBonjourServicePublisher pub("Shared Name", std::nullopt, loop_);
  ASSERT_TRUE(pub.startPublishingForConnection(listener(4246)));
  ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.isPublishing(); }));

  // Both sides have published by now. Bringing up the link lets the daemons hear each other, and
  // the conflict then reaches our publisher through the loop.
  ASSERT_TRUE(ns_.ip({"link", "set", "veth-a", "up"}));
  ASSERT_TRUE(runUntil(loop_, 10, [&] { return !pub.isPublishing(); }));
  EXPECT_EQ(pub.daemonRefusal(), -72001);
  EXPECT_TRUE(pub.wasHalted());
  EXPECT_FALSE(pub.isStopping());
}

TEST_F(BonjourLab, StartsWithoutDaemonAndPublishesWhenItAppears) {
  VLNBonjourServicePublisher pub("Late Daemon", std::nullopt, loop_);
  ASSERT_TRUE(pub.startPublishingForConnection(listener(4247)));
  // A missing daemon is no refusal: after a second of turning the loop, the publisher is still
  // waiting with daemonRefusal() at 0. It publishes later without a second start call.
  loop_.runFor(1.0);
  EXPECT_FALSE(pub.isPublishing());
  EXPECT_EQ(pub.daemonRefusal(), 0);
  startDaemon();
  ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.isPublishing(); })) << pub.daemonRefusal();
  EXPECT_NE(browse().find("Late\\032Daemon"), std::string::npos);
}

// A daemon that no longer answers cannot hold shutdown: the wait is bounded.
TEST_F(BonjourLab, StopReturnsWhenTheDaemonIsGone) {
  startDaemon();
  // SIGSTOP leaves a daemon that still exists but answers nothing; SIGKILL takes it away
  // altogether. The stop must return in both cases.
  for (int sig : {SIGSTOP, SIGKILL}) {
    if (!daemon_) startDaemon();
    VLNBonjourServicePublisher pub("Gone Daemon", std::nullopt, loop_);
    ASSERT_TRUE(pub.startPublishingForConnection(listener(4248)));
    ASSERT_TRUE(runUntil(loop_, 10, [&] { return pub.isPublishing(); }));
    kill(daemon_->process().pid(), sig);
    // The loop has not turned since the signal, so the publisher has not yet handled any notice of
    // the daemon's end.
    pub.stopPublishing();
    EXPECT_FALSE(pub.isPublishing());
    EXPECT_FALSE(pub.isStopping());
    // SIGKILL also ends a stopped process. With daemon_ then reset, the next round starts a fresh
    // daemon.
    daemon_->process().kill(SIGKILL);
    daemon_.reset();
  }
}
