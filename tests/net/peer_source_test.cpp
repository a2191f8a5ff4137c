// labels: unit
#include "net/peer_source.h"

#include <gtest/gtest.h>

// Checks how peerSourceKey groups peers: a plain IPv4 address is its own key, its IPv6-mapped form
// gives that same key, other IPv6 addresses shrink to their /64, and a socket path stays
// unchanged.
TEST(PeerSource, AddressesGroupByWhatOneHostOwns) {
  struct Case {
    const char* address;
    const char* source;
  };
  for (const Case& c : {
           Case{"192.0.2.7", "192.0.2.7"},
           Case{"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 peers arrive mapped on the IPv6 listener
           Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           Case{"::1", "::/64"},
           Case{"/run/halvoagent/socket", "/run/halvoagent/socket"},
           Case{"", ""},
       })
    EXPECT_EQ(ha::peerSourceKey(c.address), c.source) << c.address;
}
