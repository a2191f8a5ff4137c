// labels: integration
// Runs in a network namespace of its own (unshare), so the machine's routes are untouched.
// The kernel here has no dummy driver: a veth pair stands in for a plain interface.
#include "platform/ipv4_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/run_loop.h"

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Ipv4WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(sh("ip link set lo up"));
    ASSERT_TRUE(sh("ip link add lan0 type veth peer name lan1"));
    ASSERT_TRUE(sh("ip link set lan0 up && ip link set lan1 up"));
    ASSERT_TRUE(sh("ip addr add 192.0.2.10/24 dev lan0"));
  }
};

}  // namespace

TEST_F(Ipv4WatchTest, DescriptionNamesTheDefaultRouteOnly) {
  EXPECT_FALSE(ha::currentGlobalIPv4Description().has_value());
  ASSERT_TRUE(sh("ip route add default via 192.0.2.1 dev lan0"));
  EXPECT_EQ(ha::currentGlobalIPv4Description(), "{ PrimaryInterface = lan0; Router = 192.0.2.1; }");
  ASSERT_TRUE(sh("ip addr add 192.0.2.11/24 dev lan0"));
  EXPECT_EQ(ha::currentGlobalIPv4Description(), "{ PrimaryInterface = lan0; Router = 192.0.2.1; }");
  // A second default route with a lower metric takes over.
  ASSERT_TRUE(
      sh("ip route add default via 192.0.2.2 dev lan0 metric 0 table main || "
         "ip route replace default via 192.0.2.2 dev lan0"));
  EXPECT_EQ(ha::currentGlobalIPv4Description(), "{ PrimaryInterface = lan0; Router = 192.0.2.2; }");
}

TEST_F(Ipv4WatchTest, ReportsChangesOnTheLoop) {
  ha::RunLoop loop;
  ha::Ipv4Watch watch;
  std::vector<std::optional<std::string>> seen;
  ASSERT_TRUE(watch.start(loop, [&](const std::optional<std::string>& d) { seen.push_back(d); }));
  ASSERT_TRUE(sh("ip route add default via 192.0.2.1 dev lan0"));
  for (int i = 0; i < 300 && seen.empty(); ++i) loop.runFor(0.01);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "{ PrimaryInterface = lan0; Router = 192.0.2.1; }");
  watch.stop();
}
