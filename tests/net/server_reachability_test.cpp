// labels: integration
// Reachability of a server host with a recording ping: an address is pinged as it is,
// with the time-out's whole seconds as the wait; a host name is looked up and its address
// pinged; a name that cannot be looked up, or no host, is not available without a ping;
// a ".local" host goes to Bonjour (no daemon here: not found) and is never pinged.
#include "net/server_reachability.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ServerReachability, TimeOutIsTenUnlessAtLeastOneSecondIsSet) {
  const std::pair<std::optional<double>, double> cases[] = {{std::nullopt, 10}, {0.5, 10}, {-3, 10}, {1, 1}, {3.5, 3.5}};
  for (const auto& [configured, seconds] : cases) EXPECT_EQ(ha::reachabilityTimeout(configured), seconds);
}

TEST(ServerReachability, AddressesAndHostNamesArePingedLocalHostsResolved) {
  struct Case {
    std::optional<std::string> host;
    double timeout;
    bool answers;                         // what the ping answers
    std::vector<std::string> pinged;      // "address wait"
    bool available;
  };
  const Case cases[] = {
      {"10.1.2.3", 2.7, true, {"10.1.2.3 2"}, true},
      {"10.1.2.3", 1, false, {"10.1.2.3 1"}, false},
      {"localhost", 3, true, {"127.0.0.1 3"}, true},
      {"no-such-host.invalid", 1, true, {}, false},
      {"", 1, true, {}, false},
      {std::nullopt, 1, true, {}, false},
      {"Office._afpovertcp._tcp.local", 1, true, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pinged;
    auto ping = [&](const std::string& address, int wait) {
      pinged.push_back(address + " " + std::to_string(wait));
      return c.answers;
    };
    EXPECT_EQ(ha::isServerHostAvailable(c.host, c.timeout, ping), c.available) << c.host.value_or("(none)");
    EXPECT_EQ(pinged, c.pinged) << c.host.value_or("(none)");
  }
}

}  // namespace
