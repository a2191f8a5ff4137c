// labels: integration
// ".local" hosts as Bonjour services: the name, type and domain a host stands for, and
// their resolution through an Avahi daemon of the test (a private bus, the daemon in a
// network namespace of its own): a service published with avahi-publish is found; one
// nobody publishes is not, once the time-out has passed; with no daemon on the bus nothing
// is found either, at the time-out.
#include "net/bonjour_service_resolution.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/avahi_lab.h"

namespace {

using ha::BonjourServiceName;
using namespace ha::test;

TEST(BonjourServiceResolution, LocalHostsNameTheirService) {
  const std::pair<const char*, std::optional<BonjourServiceName>> cases[] = {
      {"Office._afpovertcp._tcp.local", BonjourServiceName{"Office", "_afpovertcp._tcp.", "local."}},
      {"nas.local", BonjourServiceName{"nas", "", "local."}},
      {"a.b.c.local", BonjourServiceName{"a", "b.c.", "local."}},
      {"server.example.com", std::nullopt},
      {".local", std::nullopt},
      {"local", std::nullopt},
      {"192.168.1.2", std::nullopt},
  };
  for (const auto& [host, service] : cases) EXPECT_EQ(ha::bonjourServiceForLocalHost(host), service) << host;
}

// Seconds a resolution took, and what it answered.
std::pair<double, bool> timedResolution(const std::string& host, double timeout) {
  const auto start = std::chrono::steady_clock::now();
  const bool found = ha::resolveBonjourService(*ha::bonjourServiceForLocalHost(host), timeout);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), found};
}

using ResolutionLab = AvahiLab;

TEST_F(ResolutionLab, APublishedServiceResolvesAnUnpublishedOneNot) {
  AvahiDaemon daemon(ns_, bus_->address(), "lo", "hostr", dir_);
  ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.log();
  auto publisher = publish("Office", "_afpovertcp._tcp", "548");
  ASSERT_TRUE(publisher);

  EXPECT_TRUE(timedResolution("Office._afpovertcp._tcp.local", 10).second) << daemon.log();
  const auto [seconds, found] = timedResolution("Elsewhere._afpovertcp._tcp.local", 1);
  EXPECT_FALSE(found);
  EXPECT_GE(seconds, 0.9);  // not found is only said once the time-out has passed
  EXPECT_FALSE(timedResolution("Office._smb._tcp.local", 1).second);
}

TEST_F(ResolutionLab, WithoutADaemonNothingIsFoundAtTheTimeOut) {
  const auto [seconds, found] = timedResolution("Office._afpovertcp._tcp.local", 1);
  EXPECT_FALSE(found);
  EXPECT_GE(seconds, 0.9);
}

}  // namespace
