// labels: integration concurrency
// Pools, session control and the client's description through the agent's own commands
// over the wire ("adpT", "Tadp", "kilS", "sInf"), with the agent in the test process so
// that its books can be read.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "agent/agent_lock.h"
#include "agent/running_summary.h"
#include "agent_session_harness.h"
#include "base/errors.h"
#include "frontend/core_file_manager.h"

namespace ha::test {
namespace {

const ::testing::Environment* const kRoot = ::testing::AddGlobalTestEnvironment(new AgentRootEnvironment);

constexpr uint32_t kSetAuditEnabledCommand = 1005;  // file commands of the front end
constexpr uint32_t kAuditEnabledCommand = 1006;

std::string poolIdentifier(Session& s) {
  auto reply = s.client->call(request(FourCC("adpT")));
  return reply && reply->value && reply->value->isString() ? reply->value->stringValue() : "";
}

// "Tadp": true, false, or nothing when no boolean came back.
std::optional<bool> join(Session& s, const Value& target) {
  auto reply = s.client->call(request(FourCC("Tadp"), target));
  if (!reply || !reply->value || reply->header.errCode != 0) return std::nullopt;
  return reply->value->boolValue();
}

Value sessionRecord(HalvoAgent& agent, const std::string& guid) {
  agent.sessionBooks().refreshAllConnectionInfo();
  RunningSummarySnapshot snapshot;
  agent.fillSessionSummary(snapshot);
  if (!snapshot.sessions) return Value();
  auto it = snapshot.sessions->find(guid);
  return it == snapshot.sessions->end() ? Value() : it->second;
}

TEST(AgentPoolCommands, JoinedSessionSharesTheFrontEndAndCountsInTheParentsRecord) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  ASSERT_TRUE(parent.connection && child.connection);
  const std::string id = poolIdentifier(parent);
  EXPECT_EQ(id, parent.guid());
  ASSERT_EQ(join(child, Value(id)), true);

  EXPECT_EQ(a.agent->sessionBooks().sessionFileManager(*child.connection),
            a.agent->sessionBooks().sessionFileManager(*parent.connection));
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*child.connection), parent.connection);
  // One front end: a setting made by the child is what the parent reads.
  ASSERT_TRUE(child.client->call(request(FourCC(kSetAuditEnabledCommand), Value::boolean(true))));
  auto audit = parent.client->call(request(FourCC(kAuditEnabledCommand)));
  ASSERT_TRUE(audit && audit->value);
  EXPECT_TRUE(audit->value->boolValue());

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(child.client->call(request(FourCC("TIKL"))));
  const Value record = sessionRecord(*a.agent, parent.guid());
  ASSERT_TRUE(record.isDictionary());
  EXPECT_EQ(record.find("session_ct")->intValue(), 1);
  EXPECT_EQ(record.find("cmd_ct")->unsignedIntValue(),
            parent.connection->receivedTransactionID() + child.connection->receivedTransactionID());
  EXPECT_EQ(record.find("rx_ct")->longLongValue(),
            parent.connection->totalReceivedDataCount() + child.connection->totalReceivedDataCount());
  EXPECT_FALSE(sessionRecord(*a.agent, child.guid()).find("primary")->boolValue());
}

TEST(AgentPoolCommands, JoinRefusalsAndAChildsPool) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  Session other = a.open();
  Session joiner = a.open();
  Session ended = a.open();
  Session stranger = a.open(false);
  ASSERT_TRUE(parent.connection && child.connection && other.connection && joiner.connection && ended.connection &&
              stranger.connection);
  ASSERT_EQ(join(child, Value(parent.guid())), true);
  const std::string endedGUID = ended.guid();
  ended.client->call(request(FourCC("LOGO")));
  ASSERT_TRUE(a.ended(endedGUID));

  struct Case {
    const char* name;
    Session* session;
    Value target;
    bool joins;
  };
  const Case cases[] = {
      {"not a string", &joiner, Value(int32_t(1)), false},
      {"unknown GUID", &joiner, Value("00000000-0000-0000-0000-000000000000"), false},
      {"ended session", &joiner, Value(endedGUID), false},
      {"itself", &joiner, Value(joiner.guid()), false},
      {"target never logged in", &joiner, Value(stranger.guid()), false},
      {"already a pool child", &child, Value(other.guid()), false},
      {"a pool parent with children", &parent, Value(other.guid()), false},
      {"target is a pool child: joins its parent", &joiner, Value(child.guid()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(*c.session, c.target), c.joins);
  }
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*joiner.connection), parent.connection);
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*other.connection), nullptr);
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*parent.connection), nullptr);
}

TEST(AgentPoolCommands, KillEndsAnotherSession) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session killer = a.open();
  Session victim = a.open();
  ASSERT_TRUE(killer.connection && victim.connection);
  auto ignored = killer.client->call(request(FourCC("kilS"), Value(int32_t(7))));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->header.errCode, 0);
  auto reply = killer.client->call(request(FourCC("kilS"), Value(victim.guid())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 0);
  const std::string victimGUID = victim.guid();
  victim.connection.reset();  // the agent's side closes when its last owner lets go
  EXPECT_TRUE(a.ended(victimGUID));
  EXPECT_TRUE(victim.client->peerClosed());
  EXPECT_TRUE(killer.client->call(request(FourCC("TIKL"))));
}

TEST(AgentPoolCommands, ClientDescriptionIsKeptOnThePoolParentAsSafeText) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  ASSERT_EQ(join(child, Value(parent.guid())), true);
  const auto record = a.record(parent);
  const auto kept = [&] {
    ha::AgentLockHold hold;
    return record->client;
  };
  {
    ha::AgentLockHold hold;
    record->client.role = "old role";
  }

  const std::string longText(2000, 'x');
  Value description = Value::dictionary({{"remote_host", Value(std::string("ho\x01st"))},
                                         {"remote_client", Value(int32_t(5))},
                                         {"remote_desc", Value(longText)},
                                         {"remote_summary", Value("fine")}});
  auto reply = child.client->call(request(FourCC("sInf"), description));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 0);

  const ClientDescription onParent = kept();
  EXPECT_EQ(onParent.host, "ho\xEF\xBF\xBDst");
  EXPECT_EQ(onParent.client, std::nullopt) << "strings only";
  EXPECT_EQ(onParent.role, std::nullopt) << "an absent key removes the old value";
  ASSERT_TRUE(onParent.description);
  EXPECT_EQ(onParent.description->size(), 1024u);
  EXPECT_EQ(onParent.summary, "fine");
  {
    ha::AgentLockHold hold;
    EXPECT_EQ(a.record(child)->client.summary, std::nullopt);
  }
  EXPECT_EQ(sessionRecord(*a.agent, parent.guid()).find("remote_summary")->stringValue(), "fine");

  // Anything but a dictionary changes nothing.
  ASSERT_TRUE(child.client->call(request(FourCC("sInf"), Value("text"))));
  EXPECT_EQ(kept().summary, "fine");
}

// A child's "sInf" is inside the agent when its parent's session ends: the parent's record
// stays retired. (A refreshed record of
// an ended session would be a ghost that "Tadp" could join and that never goes away.)
TEST(AgentPoolCommands, ADescriptionArrivingAsTheParentEndsRevivesNoRecord) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  ASSERT_TRUE(parent.connection && child.connection);
  ASSERT_EQ(join(child, Value(parent.guid())), true);
  const std::string parentGUID = parent.guid();

  std::atomic<bool> answered{false};
  std::thread sender;
  bool inside = false;
  {
    ha::AgentLockHold hold;  // the child's request waits inside the agent
    sender = std::thread([&] {
      auto reply = child.client->call(request(FourCC("sInf"), Value::dictionary({{"remote_host", Value("late")}})));
      answered = reply && reply->header.errCode == 0;
    });
    inside = waitUntil([&] { return child.connection->executingCommand(); }, 20);
    // The parent's session ends now, as its command thread would end it.
    if (inside) a.agent->commandSessionIsStoppingOnConnection(parent.connection.get());
  }
  sender.join();
  ASSERT_TRUE(inside);
  EXPECT_TRUE(answered.load());
  EXPECT_FALSE(a.agent->sessionBooks().sessionWithID(parentGUID)) << "the ended parent is active again";
  EXPECT_TRUE(sessionRecord(*a.agent, parentGUID).isNull());
}

TEST(AgentPoolCommands, RunningSummaryHandsOnTheOmitFlags) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  for (const Value& flags : {Value(int32_t(7)), Value("7"), Value()}) {
    auto reply = s.client->call(request(FourCC("gInf"), flags));
    ASSERT_TRUE(reply && reply->value) << flags.describe();
    EXPECT_EQ(reply->header.errCode, 0);
  }
  std::lock_guard g(a.sink->mutex);
  EXPECT_EQ(a.sink->summaryOmitFlags, (std::vector<uint64_t>{7, 0, 0})) << "only a number counts";
}

// A connection that never logged in has no front end: its file commands are unknown
// (the login gate keeps clients from getting here; the agent does not rely on it).
TEST(AgentPoolCommands, FileCommandWithoutFrontEndIsUnknown) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session stranger = a.open(false);
  ASSERT_TRUE(stranger.connection);
  const CommandReply reply =
      a.agent->requestExecutor()->executeCommand(kAuditEnabledCommand, Value(), *stranger.connection);
  EXPECT_TRUE(reply.value.isNull());
  EXPECT_EQ(reply.code, kUnknownRequestErr);
}

// Twenty clients at once, in rounds: each logs in, joins its neighbour's pool over the
// wire (a neighbour that is a child stands for its parent; a parent with children is
// refused), works, and leaves by logging out or by dropping the connection.
TEST(AgentPoolCommands, TwentyConcurrentSessionsJoinAndLeavePools) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  constexpr int kClients = 20;
  constexpr int kRounds = 3;
  std::vector<std::string> published(kClients);
  std::barrier sync(kClients);
  std::atomic<int> joined{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // From addresses of their own: one address has a limit on connections not yet
        // logged in.
        Session s = a.open(true, InProcessAgent::kUser, InProcessAgent::kPassword, "127.0.0." + std::to_string(2 + i));
        if (!s.connection) ++failures;
        published[size_t(i)] = s.connection ? poolIdentifier(s) : "";
        sync.arrive_and_wait();
        const std::string target = published[size_t((i + 1) % kClients)];
        if (s.connection && !target.empty()) {
          auto answer = join(s, Value(target));
          if (!answer) ++failures;
          if (answer && *answer) ++joined;
          for (int k = 0; k < 3; ++k) {
            if (!s.client->call(request(FourCC("TIKL")))) break;
          }
        }
        sync.arrive_and_wait();
        if ((round + i) % 2 == 0) {
          s.client->call(request(FourCC("LOGO")));
        } else {
          s.drop();
        }
        s.connection.reset();
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(joined.load(), 0);
  // Every session ends, children with or before their parents.
  RunningSummarySnapshot left;
  EXPECT_TRUE(waitUntil(
      [&] {
        left = RunningSummarySnapshot();
        a.agent->fillSessionSummary(left);
        return !left.sessions || left.sessions->empty();
      },
      60))
      << Value(left.sessions.value_or(Value::Dictionary{})).describe();
}

}  // namespace
}  // namespace ha::test
