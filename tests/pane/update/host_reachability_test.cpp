// labels: integration
#include "pane/update/host_reachability.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "support/network_namespace.h"

namespace ha {
namespace {

TEST(HostReachabilityTest, AHostIsReachableExactlyWhileARouteToItExists) {
  // A fresh namespace: its loopback is down and there is no route at all. (Taken down
  // again later, loopback keeps its routes.)
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  EXPECT_FALSE(hostIsReachable("127.0.0.1"));
  ASSERT_TRUE(test::bringLoopbackUp());
  EXPECT_TRUE(hostIsReachable("127.0.0.1"));
  EXPECT_FALSE(hostIsReachable("no-such-host.invalid"));
  EXPECT_FALSE(hostIsReachable(""));
}

TEST(HostReachabilityTest, TheHostIsTakenFromTheScriptAddress) {
  EXPECT_EQ(hostOfAddress("https://www.example.com:8443/UC/updatecheck.php"), "www.example.com");
  EXPECT_EQ(hostOfAddress("not an address"), "");
}

}  // namespace
}  // namespace ha
