// labels: integration concurrency
// The agent going while its sessions are open and busy: the lifecycle stops the server, and
// with it the sessions' threads, while the parts those threads call (login, books, router,
// status queue) still exist; the status queue goes after the last session's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_session_harness.h"

namespace ha::test {
namespace {

const ::testing::Environment* const kRoot = ::testing::AddGlobalTestEnvironment(new AgentRootEnvironment);

TEST(AgentGoing, EndsOpenSessionsWhileEveryPartExists) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session idle = a.open();
  Session busy = a.open();
  Session anonymous = a.open(false);
  ASSERT_TRUE(idle.connection && busy.connection && anonymous.connection);
  const std::vector<std::string> loggedIn = {idle.guid(), busy.guid()};
  // The agent's connections let go here, so that only the agent keeps them.
  for (Session* s : {&idle, &busy, &anonymous}) s->connection.reset();

  // One session sends requests and new clients keep logging in while the agent goes.
  std::atomic<int> answered{0};
  std::thread traffic([&] {
    while (busy.client->call(request(FourCC("TIKL")), 20)) ++answered;
  });
  std::thread logins([&] {
    for (;;) {
      ProtocolClient c;
      if (!c.connectFrom("127.0.0.1", "127.0.0.1", a.port)) return;
      if (!c.call(request(FourCC("LOGN"), loginArguments(InProcessAgent::kUser, InProcessAgent::kPassword)), 20))
        return;
    }
  });
  EXPECT_TRUE(waitUntil([&] { return answered.load() > 0; }, 20)) << "no request answered";
  auto sink = a.sink;
  a.agent.reset();
  traffic.join();
  logins.join();

  std::vector<std::string> ended;
  {
    std::lock_guard g(sink->mutex);
    for (const auto& [record, guid] : sink->endedSessions) ended.push_back(guid);
  }
  for (const std::string& guid : loggedIn)
    EXPECT_NE(std::find(ended.begin(), ended.end(), guid), ended.end()) << "no end booked for " << guid;
}

}  // namespace
}  // namespace ha::test
