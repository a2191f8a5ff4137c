// labels: integration
// How a logged-in session's end reaches the recent errors the monitor lists, with the agent
// program and a client over TCP: a logout, and a client that closes its connection between
// requests, end ordinarily and add no error; a connection that breaks (reset) is recorded
// as error 256, once its session's idle limit passed without a reclaim, with the address the
// client came from even when another client's summary refreshed the records meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "agent_session_fixture.h"
#include "plist_description.h"
#include "support/network_namespace.h"
#include "support/wait_until.h"

namespace ha::test {
namespace {

using Description = std::map<std::string, std::string>;

TEST(AgentSessionEnd, OnlyABrokenConnectionIsARecentError) {
  HA_REQUIRE_PRIVATE_NETWORK();
  enum class End { LogOut, Close, Reset };
  struct Case {
    const char* name;
    End end;
    bool error;
  } cases[] = {
      {"logged out", End::LogOut, false},
      {"closed without a logout", End::Close, false},
      {"connection reset", End::Reset, true},
  };
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  const std::string statusFile = agent.root.supportFolder() + "/.ha_running_status";
  const std::string errorsFile = agent.root.supportFolder() + "/.ha_running_errors";
  // Asks for the running summary, which refreshes every session's record, also that of a
  // session whose connection broke and that waits for a reclaim.
  ProtocolClient onlooker;
  ASSERT_TRUE(logIn(onlooker, agent.port())) << agent.log();
  int ended = 0;
  int errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolClient client;
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
    // A five-second idle limit: a session left for a reclaim ends soon, and a loaded
    // machine's pause between this reply and the close does not reach it.
    ASSERT_TRUE(client.call(agentRequest(FourCC("sCTO"), Value(int32_t(5)))));
    switch (c.end) {
      case End::LogOut:
        ASSERT_TRUE(client.call(agentRequest(FourCC("LOGO"))));
        client.close();
        break;
      case End::Close:
        client.close();
        break;
      case End::Reset:
        client.breakOff();
        break;
    }
    ++ended;
    if (c.error) ++errors;
    // The ended session is listed; its error, if any, went to the status queue before it.
    const std::string wanted = "int " + std::to_string(ended);
    Description status;
    ASSERT_TRUE(waitUntil([&] {
      EXPECT_TRUE(onlooker.call(agentRequest(FourCC("gInf"))));
      return (status = describePlistFile(statusFile))["/recentsessionsct"] == wanted;
    }, 30)) << agent.log();
    EXPECT_EQ(status["/recenterrorsct"], "int " + std::to_string(errors));
    EXPECT_EQ(status["/abendsct"], "int " + std::to_string(errors));
    if (c.error) {
      Description list = describePlistFile(errorsFile);
      EXPECT_EQ(list["/0/errorCode"], "int 256");
      EXPECT_EQ(list["/0/errorMsg"], "str 'The client at 127.0.0.1 disconnected without logging out.'");
    }
  }
}

}  // namespace
}  // namespace ha::test
