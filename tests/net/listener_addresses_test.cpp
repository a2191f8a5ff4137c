// labels: unit
// The listener's primary address and address list, chosen from the host name's address and
// the interfaces' addresses.
#include <gtest/gtest.h>

#include "net/listener_addresses.h"

namespace ha {
namespace {

TEST(ListenerAddresses, TheInterfacesDecideAndTheHostNameOnlyPicksAmongThem) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::vector<std::string> interfaces;
    std::string primary;
    std::vector<std::string> all;
  } cases[] = {
      {"a host name that resolves to nothing", std::nullopt, {"192.0.2.2", "fd00::2"}, "192.0.2.2",
       {"192.0.2.2", "fd00::2"}},
      {"a host name on loopback (Debian's 127.0.1.1)", "127.0.1.1", {"fd00::2", "192.0.2.2"}, "192.0.2.2",
       {"192.0.2.2", "fd00::2"}},
      {"a host name that names one of the interfaces", "10.0.0.5", {"192.168.1.20", "10.0.0.5"}, "10.0.0.5",
       {"192.168.1.20", "10.0.0.5"}},
      {"IPv6 only", std::nullopt, {"2001:db8::7"}, "2001:db8::7", {"2001:db8::7"}},
      {"no interface but loopback", "127.0.0.1", {}, "127.0.0.1", {}},
      {"nothing at all", std::nullopt, {}, "<unknown>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListenerAddresses chosen = chooseListenerAddresses(c.host, c.interfaces);
    EXPECT_EQ(chosen.primary, c.primary);
    EXPECT_EQ(chosen.all, c.all);
  }
}

}  // namespace
}  // namespace ha
