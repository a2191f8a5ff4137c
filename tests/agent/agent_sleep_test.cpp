// labels: integration
// The agent's inhibitor lock against a stand-in logind on a private bus: one "idle" lock
// from the first login until a while after the last logged-in session ended, and no bus
// call for a connection that never logs in.
#include <gtest/gtest.h>

#include "agent_session_harness.h"
#include "platform/run_loop.h"
#include "support/fake_logind.h"
#include "support/private_dbus.h"

namespace ha::test {
namespace {

const ::testing::Environment* const kRoot = ::testing::AddGlobalTestEnvironment(new AgentRootEnvironment);

TEST(AgentSleep, OneIdleInhibitorWhileSessionsAreLoggedIn) {
  PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  InProcessAgent a(true, 0.2);
  ASSERT_TRUE(a.agent);

  Session anonymous = a.open(false);
  ASSERT_FALSE(anonymous.identifier.empty());
  EXPECT_TRUE(logind.inhibits().empty()) << "no bus call before login";

  Session first = a.open();
  Session second = a.open();
  ASSERT_TRUE(first.connection && second.connection);
  ASSERT_EQ(logind.inhibits().size(), 1u) << "one lock for every logged-in session";
  EXPECT_EQ(logind.inhibits()[0].what, "idle");
  EXPECT_EQ(logind.inhibits()[0].mode, "block");

  const std::string firstGuid = first.guid();
  first.drop();
  first.connection.reset();
  ASSERT_TRUE(a.ended(firstGuid));
  for (int i = 0; i < 50; ++i) RunLoop::main().runFor(0.01);  // past the release delay
  EXPECT_FALSE(logind.released(0, 0)) << "a session is still logged in";

  const std::string secondGuid = second.guid();
  second.drop();
  second.connection.reset();
  ASSERT_TRUE(a.ended(secondGuid));
  bool released = false;
  for (int i = 0; i < 2000 && !released; ++i) {
    RunLoop::main().runFor(0.01);
    released = logind.released(0, 0);
  }
  EXPECT_TRUE(released) << "let go after the last session ended";

  Session again = a.open();
  ASSERT_TRUE(again.connection);
  EXPECT_EQ(logind.inhibits().size(), 2u) << "the next first login takes a new lock";
}

}  // namespace
}  // namespace ha::test
