// labels: integration concurrency
// The agent's login and session books in the test process, over loopback: the back-off
// and its lock, the refusals of unusable stored logins, session records and the error of a
// dropped session, pools, reclaim, and the secrets kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "filemanager/memory_store.h"
#include "agent/agent_lock.h"
#include "agent/request_router.h"
#include "agent/recent_error_codes.h"
#include "agent/running_summary.h"
#include "agent_session_harness.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/snapshot_tracker.h"
#include "frontend/core_file_manager.h"
#include "platform/bundle.h"
#include "platform/system_paths.h"

namespace ha::test {
namespace {

// The variable exists for its initializer: registering during static initialization puts the
// environment in place before main runs the tests. GoogleTest owns the object from then on and
// deletes it, so nothing here may free it.
const ::testing::Environment* const kRoot = ::testing::AddGlobalTestEnvironment(new AgentRootEnvironment);

using Connection = VLNCommandServerConnection;

// Tries one login on a connection of its own and returns true when the agent answered it with the
// access-denied error and then closed the connection. A failed connect, a missing reply or another
// error code gives false, so false does not tell which of them happened. `from` picks the loopback
// address the client comes from, which lets the back-off tests play several sources on one
// machine.
bool refusedLogin(InProcessAgent& a, std::string_view user, std::string_view password,
                  const std::string& from = "127.0.0.1") {
  ProtocolClient c;
  if (!c.connectFrom(from, "127.0.0.1", a.port)) return false;
  auto reply = c.call(request(FourCC("LOGN"), loginArguments(user, password)));
  // The reply is checked before the close: an agent that hangs up without answering does not count
  // as a refusal.
  return reply && reply->header.errCode == kAccessDeniedErr && c.peerClosed();
}

// Returns the whole log as one string. A file that can't be opened gives an empty string, not an
// error, so a caller looking for the absence of some text has to check first that the log is not
// empty.
std::string consoleLog() {
  std::ifstream in(SystemPaths::get(SystemPath::LogDir) + "/HalvoAgent-Console.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Login

TEST(AgentLogin, LogsInGivesTheSessionItsFrontEndAndLimits) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  auto frontEnd = a.agent->sessionBooks().sessionFileManager(*s.connection);
  ASSERT_TRUE(frontEnd);
  EXPECT_EQ(frontEnd->commandBufferSize(), ha::commandBufferSize(ha::Bundle::main()));
  EXPECT_EQ(s.connection->maxDatagramReadDataSize(), ha::commandBufferSize(ha::Bundle::main()));
  EXPECT_EQ(s.connection->maxDatagramWriteDataSize(), ha::commandBufferSize(ha::Bundle::main()));
  // The expected value repeats the setting's arithmetic: nine tenths computed as a double, then
  // cut off by the cast, not rounded. A buffer size of 1005, for instance, is 904.5 and becomes
  // 904.
  EXPECT_EQ(frontEnd->fileManager()->settings()->maxCollectedEADataSize(),
            uint64_t(0.9 * ha::commandBufferSize(ha::Bundle::main())));
  EXPECT_FLOAT_EQ(s.connection->clientDeathTimeout(), 180.0f);
  // The session's login is its connection's, held here: readable after the session ended.
  const auto record = a.record(s);
  ASSERT_TRUE(record);
  // Reads the state from the connection at each call, so the same expression serves before and
  // after the logout. The test's own reference keeps the connection alive for the second reading.
  const auto login = [&] { return s.connection->loginState().state(); };
  EXPECT_EQ(login(), SessionLogin::LoggedIn);
  EXPECT_TRUE(s.client->call(request(FourCC("TIKL"))));

  auto logout = s.client->call(request(FourCC("LOGO")));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->header.errCode, 0);
  EXPECT_EQ(login(), SessionLogin::LoggedOut);
  ASSERT_TRUE(a.ended(s.guid()));
  // The sink is fed in order on the status queue: after the session's record, no error
  // can still be on its way.
  EXPECT_TRUE(waitUntil([&] { return a.sink->endedCount() == 1; }, 20));
  EXPECT_TRUE(a.sink->errorsOf(RecentError::SessionWithoutLogout).empty());
}

// The n-th failure in a row waits the smaller of 100 * n and 3000: 100 for the first, 500 for the
// fifth, 3000 for the thirtieth. The waits are read back from the agent's test clock, so the
// values are compared exactly and not measured.
TEST(AgentLogin, BackoffGrowsPerFailureToItsCapAndAGoodLoginResetsIt) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  // Thirty-one failures are one more than the rise needs: 100 * 30 is already 3000, so the last
  // wait would be 3100 if there were no cap.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(refusedLogin(a, InProcessAgent::kUser, "wrong")) << i;
  auto waits = a.clock.waits();
  ASSERT_EQ(waits.size(), 31u);
  EXPECT_EQ(waits[0], 100);
  EXPECT_EQ(waits[4], 500) << "fifth failure";
  EXPECT_EQ(waits[29], 3000) << "thirtieth failure";
  EXPECT_EQ(waits[30], 3000) << "capped";

  ASSERT_TRUE(a.open().connection);
  // This time the user name is wrong and the password right, the reverse of the loop above, so
  // both halves of a login are seen to count as a failure.
  ASSERT_TRUE(refusedLogin(a, "someone", InProcessAgent::kPassword));
  EXPECT_EQ(a.clock.waits().back(), 100) << "a good login resets the count";

  RunningSummarySnapshot snapshot;
  a.agent->fillSessionSummary(snapshot);
  // The summary's total is separate from the back-off count: the good login set the latter back
  // but leaves the total alone, which is 31 + 1.
  EXPECT_EQ(snapshot.badLoginCount, 32);
  EXPECT_EQ(snapshot.authSessionCounter, 1);
  // Each refused session had its record: each failure is a recent error naming the client.
  ASSERT_TRUE(waitUntil([&] { return a.sink->errorsOf(RecentError::BadLogin).size() == 32; }, 20));
  EXPECT_NE(a.sink->errorsOf(RecentError::BadLogin)[0][0].find("127.0.0.1"), std::string::npos);
}

// Failed logins of one source wait for one another's back-offs, with no lock held: while
// they wait, a logged-in session's requests go on, a correct login from another address
// is answered, and a failure from a third address reaches its own back-off at once.
TEST(AgentLogin, BackoffsDelayOnlyTheirOwnSource) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  // This session logs in before the clock is held, so it stands for a client already at work when
  // the failures begin.
  Session good = a.open();
  ASSERT_TRUE(good.connection);

  // From here on, waits on the test clock last until the hold is lifted. That keeps the failing
  // logins parked while the checks below run, without depending on timing.
  a.clock.hold(true);
  std::vector<std::thread> failing;
  // Atomic because five client threads add to it. It is compared after they are joined, when 4 + 1
  // refusals must have come in.
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    failing.emplace_back(
        [&] { refused += refusedLogin(a, InProcessAgent::kUser, "nope", "127.0.0.2") ? 1 : 0; });
  ASSERT_TRUE(a.clock.waitForSleepers(4)) << "one back-off and three waits for their turn";
  auto tickle = good.client->call(request(FourCC("TIKL")));
  ASSERT_TRUE(tickle);
  EXPECT_EQ(tickle->header.errCode, 0);
  Session fresh = a.open(true, InProcessAgent::kUser, InProcessAgent::kPassword, "127.0.0.3");
  EXPECT_TRUE(fresh.connection) << "a correct login from another address is not held up";
  std::thread third([&] { refused += refusedLogin(a, InProcessAgent::kUser, "nope", "127.0.0.4") ? 1 : 0; });
  EXPECT_TRUE(a.clock.waitForSleepers(5)) << "another source's failure is checked at once";
  // The hold has to be lifted before the joins: the client threads wait for replies that come
  // after the parked back-offs, and joining first would block for good.
  a.clock.hold(false);
  for (auto& t : failing) t.join();
  third.join();

  EXPECT_EQ(refused.load(), 5);
  const auto waits = a.clock.waits();
  for (int64_t backoff : {100, 200, 300, 400})
    EXPECT_NE(std::find(waits.begin(), waits.end(), backoff), waits.end()) << "127.0.0.2's failures count up";
}

// One way for the stored login to be unusable, with the credentials a client tries against it. No
// entry at all and an entry of two empty strings are different cases, hence the optional around
// the pair.
struct UnusableLogin {
  const char* name;
  std::optional<std::pair<std::string, std::string>> stored;  // nothing: no entry
  std::string user, password;                                 // what the client sends
};

// The clients mostly send what would match if the stored values were simply compared, such as an
// empty password against an empty one. A plain equality check would let those in; the agent has to
// reject the stored login itself.
TEST(AgentLogin, UnusableStoredLoginsRefuseEveryLogin) {
  // A password whose SHA-1 begins with a zero byte has the empty digest text.
  auto weak = runCredentialOracle({"weak", "pw", "1"});
  ASSERT_EQ(weak.size(), 1u);
  // The password is the part of the oracle's first line before the first space.
  const std::string weakPassword = weak[0].substr(0, weak[0].find(' '));
  // Guards the last two cases below: with a password whose digest text is not empty they would
  // test an ordinary login, and the one that sends the stored password would rightly succeed.
  ASSERT_EQ(loginDigestText(weakPassword), "");

  const std::vector<UnusableLogin> cases = {
      {"no entry", std::nullopt, "", ""},
      {"empty user name and password", std::pair<std::string, std::string>{"", ""}, "", ""},
      {"empty password", std::pair<std::string, std::string>{"ursula", ""}, "ursula", ""},
      {"empty user name", std::pair<std::string, std::string>{"", "pw"}, "", "pw"},
      {"password digest empty", std::pair<std::string, std::string>{"ursula", weakPassword}, "ursula", ""},
      {"password digest empty, sent as stored", std::pair<std::string, std::string>{"ursula", weakPassword}, "ursula",
       weakPassword},
  };
  // A new agent is built for each case, so the refusals don't build on one another within a single
  // agent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessAgent a(false);
    if (c.stored) storeReferenceLogin(c.stored->first, c.stored->second);
    ASSERT_TRUE(a.agent);
    EXPECT_TRUE(refusedLogin(a, c.user, c.password));
  }
}

// --- Session books

TEST(AgentSessions, RecordsSessionsWithTheClientsTextMadeSafe) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  // Opened first and left without a login, so it takes number 1 and the logged-in session number
  // 2. The counter includes both: it counts sessions, not logins.
  Session never = a.open(false);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  ASSERT_TRUE(never.connection);
  EXPECT_EQ(a.agent->sessionBooks().sessionCounter(), 2u);
  const auto record = a.record(s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number, 2);
  EXPECT_NE(record->guid, a.record(never)->guid);
  EXPECT_EQ(a.agent->sessionBooks().sessionWithID(s.guid()), s.connection);
  EXPECT_EQ(a.agent->sessionBooks().sessionWithID("no-such-session"), nullptr);

  {
    // Text as a client could send it, before it was made safe.
    ha::AgentLockHold hold;
    // The description is well over the 1024 bytes allowed in the listed record, and both texts
    // contain a control character. In the host, the escape ends at the "h" because that is no
    // hexadecimal digit; a letter from a to f there would be read as part of the escape.
    record->client.description = std::string(3000, 'x') + "\x01";
    record->client.host = "bad\x02host";
  }
  // The summary lists the record as the last refresh left it, so without this call the texts just
  // set would not show up below.
  a.agent->sessionBooks().updateConnectionInfo(s.connection.get());
  RunningSummarySnapshot snapshot;
  a.agent->fillSessionSummary(snapshot);
  ASSERT_TRUE(snapshot.sessions);
  const Value& listed = snapshot.sessions->at(s.guid());
  EXPECT_TRUE(listed.find("auth")->boolValue());
  EXPECT_TRUE(listed.find("primary")->boolValue());
  EXPECT_FALSE(snapshot.sessions->at(never.guid()).find("auth")->boolValue());
  EXPECT_LE(listed.find("remote_desc")->stringValue().size(), 1024u);
  // The control character is replaced, not removed: the three bytes are U+FFFD in UTF-8. The
  // expected text therefore has the same number of characters as the original but two bytes more.
  EXPECT_EQ(listed.find("remote_host")->stringValue(), "bad\xEF\xBF\xBDhost");
  // A detail the client did not tell is left out of the record instead of being listed as an empty
  // string, so readers must be ready for a missing key.
  EXPECT_EQ(listed.find("remote_client"), nullptr);
  EXPECT_GE(listed.find("cmd_ct")->longLongValue(), 2);
  EXPECT_TRUE(listed.find("birth")->isDate());
  EXPECT_GE(listed.find("duration")->doubleValue(), 0.0);

  // The identifier is copied because the test gives up its reference to the connection before it
  // ends the session by that identifier. The close seen by the client then doesn't wait on a
  // reference held here.
  const std::string guid = never.guid();
  never.connection.reset();
  a.agent->sessionBooks().terminateSessionWithID(guid);
  EXPECT_TRUE(never.client->peerClosed());
  EXPECT_TRUE(a.ended(guid));
}

// The record's keys and the types its readers rely on, for a logged-in session that
// described itself.
const std::pair<const char*, Value> kStatusRecordTypes[] = {
    {"auth", Value::boolean(false)},
    {"birth", Value::date(0)},
    {"cmd_ct", Value(uint32_t(0))},
    {"duration", Value(0.0)},
    {"primary", Value::boolean(false)},
    {"remote_addr", Value("")},
    {"remote_desc", Value("")},
    {"rx_ct", Value(int64_t(0))},
    {"serial_mode", Value(int32_t(0))},
    {"session_ct", Value(uint32_t(0))},
    {"ssl_secure", Value::boolean(false)},
    {"tx_ct", Value(int64_t(0))},
};

// Checks the exact set of keys, then the type and number type of each value. The keys are compared
// as lists, so the table above has to stay in the order in which the dictionary is walked, which
// is alphabetical. A failed ASSERT leaves just this helper, and the calling test goes on.
void expectStatusRecordTypes(const Value& record) {
  ASSERT_TRUE(record.isDictionary());
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.dictionaryValue()) keys.push_back(key);
  std::vector<std::string> expected;
  for (const auto& [key, like] : kStatusRecordTypes) {
    expected.push_back(key);
    const Value* value = record.find(key);
    // A missing key is skipped to avoid reading through null. It still fails the test, because the
    // list comparison at the end finds the key absent.
    if (!value) continue;
    EXPECT_EQ(int(value->type()), int(like.type())) << key;
    // The number type is compared too, since the general type alone may not tell a 32-bit count
    // from a 64-bit one.
    EXPECT_EQ(char(value->numType()), char(like.numType())) << key;
  }
  EXPECT_EQ(keys, expected);
}

// A session's status record is what the last refresh found, born at the first: the summary
// shows it unchanged until the next refresh, every refresh keeps its birth, and the
// recent-sessions entry of its end has the same birth, keys and types.
TEST(AgentSessions, AStatusRecordKeepsItsBirthFromTheFirstRefreshToTheEnd) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  // The client describes itself so that remote_desc is in the record. An untold detail has no key,
  // and the list of expected keys would then not match.
  ASSERT_TRUE(s.client->call(request(FourCC("sInf"), Value::dictionary({{"remote_desc", Value("desk")}}))));
  // Takes a new summary at each call and returns this session's record by value, so that it
  // outlives the snapshot. A summary without sessions gives an empty Value, which the type check
  // then rejects as not being a dictionary.
  const auto listed = [&] {
    RunningSummarySnapshot snapshot;
    a.agent->fillSessionSummary(snapshot);
    return snapshot.sessions ? snapshot.sessions->at(s.guid()) : Value();
  };
  const Value first = listed();
  expectStatusRecordTypes(first);
  const double birth = first.find("birth")->dateValue();

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.client->call(request(FourCC("TIKL"))));
  // The whole record is compared, the duration included. A duration worked out when the summary is
  // read, not at the refresh, would show up here as a difference.
  EXPECT_EQ(listed(), first) << "changed without a refresh";
  a.agent->sessionBooks().refreshAllConnectionInfo();
  const Value refreshed = listed();
  // Exactly the two tickles are added: neither reading the summary nor refreshing counts as a
  // command of the session.
  EXPECT_EQ(refreshed.find("cmd_ct")->longLongValue(), first.find("cmd_ct")->longLongValue() + 2);
  EXPECT_GE(refreshed.find("duration")->doubleValue(), first.find("duration")->doubleValue());
  EXPECT_EQ(refreshed.find("birth")->dateValue(), birth);

  ASSERT_TRUE(s.client->call(request(FourCC("LOGO"))));
  ASSERT_TRUE(a.ended(s.guid()));
  ASSERT_TRUE(waitUntil([&] { return a.sink->endedCount() == 1; }, 20));
  // The list is filled on the status queue, so it is read under the sink's mutex. The guard stays
  // until the end of the test because `ended` refers into the list.
  std::lock_guard g(a.sink->mutex);
  const Value& ended = a.sink->endedSessions[0].first;
  expectStatusRecordTypes(ended);
  EXPECT_EQ(ended.find("birth")->dateValue(), birth);
  EXPECT_EQ(ended.find("remote_desc")->stringValue(), "desk");
}

// One way for a logged-in session to end, and whether it should leave an error. `role` replaces
// the client's role when set; `poolChild` makes the session join another one first.
struct DroppedSession {
  const char* name;
  std::optional<std::string> role;
  bool logOut;
  bool poolChild;
  bool expectError;
};

TEST(AgentSessions, ADroppedLoggedInSessionIsRecordedAsError256) {
  const std::vector<DroppedSession> cases = {
      {"dropped", std::nullopt, false, false, true},
      {"dropped monitor", std::string("Monitor"), false, false, false},
      {"logged out", std::nullopt, true, false, false},
      {"dropped pool child", std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessAgent a;
    ASSERT_TRUE(a.agent);
    // Opened in every case, though just the pool case uses it. It stays open while the checks run,
    // so the single ended record waited for below belongs to `s`.
    Session parent = a.open();
    Session s = a.open();
    ASSERT_TRUE(s.connection);
    if (c.role) {
      // The record is shared with the agent's own threads, so its client fields are changed under
      // the agent lock.
      ha::AgentLockHold hold;
      a.record(s)->client.role = *c.role;
    }
    if (c.poolChild) {
      ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(s.connection.get(), parent.connection.get()));
    }
    if (c.logOut) s.client->call(request(FourCC("LOGO")));
    s.drop();
    ASSERT_TRUE(a.ended(s.guid()));
    // The ended session's record follows its error on the status queue.
    ASSERT_TRUE(waitUntil([&] { return a.sink->endedCount() == 1; }, 20));
    const auto errors = a.sink->errorsOf(RecentError::SessionWithoutLogout);
    if (c.expectError) {
      ASSERT_EQ(errors.size(), 1u);
      // With neither a description nor a host known, the address takes the place of the name in
      // the error's argument.
      EXPECT_EQ(errors[0], (std::vector<std::string>{"The client at 127.0.0.1"})) << "a client that told nothing";
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// The error names what is known of the client, in a whole sentence: never "<unknown>", and
// an IPv4 client by its IPv4 address rather than its dual-stack form.
TEST(AgentSessions, ADroppedSessionsErrorNamesOnlyWhatIsKnownOfItsClient) {
  // `message` is the finished sentence. The recorded arguments are put through recentErrorMessage
  // below, so the wording of the template and the choice of name are checked together.
  struct Case {
    const char* name;
    std::optional<std::string> description, host;
    const char* message;
  } cases[] = {
      {"both", "Olga's Mac", "olga.local", "Olga's Mac (olga.local) disconnected without logging out."},
      {"a description", "Olga's Mac", std::nullopt, "Olga's Mac disconnected without logging out."},
      {"a host", std::nullopt, "olga.local", "olga.local disconnected without logging out."},
      {"nothing", std::nullopt, std::nullopt, "The client at 127.0.0.1 disconnected without logging out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessAgent a;
    ASSERT_TRUE(a.agent);
    Session s = a.open();
    ASSERT_TRUE(s.connection);
    {
      ha::AgentLockHold hold;
      // Both fields are assigned even when the case has nothing for them, which clears whatever
      // opening the session may have filled in.
      a.record(s)->client.description = c.description;
      a.record(s)->client.host = c.host;
    }
    s.drop();
    ASSERT_TRUE(a.ended(s.guid()));
    ASSERT_TRUE(waitUntil([&] { return a.sink->endedCount() == 1; }, 20));
    const auto errors = a.sink->errorsOf(RecentError::SessionWithoutLogout);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(recentErrorMessage(Bundle::main(), RecentError::SessionWithoutLogout, errors[0]), c.message);
  }
}

TEST(AgentSessions, EndedLoggedInSessionsFillTheDurationRing) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  for (int i = 0; i < 3; ++i) {
    Session s = a.open();
    ASSERT_TRUE(s.connection);
    s.client->call(request(FourCC("LOGO")));
    ASSERT_TRUE(a.ended(s.guid()));
  }
  Session never = a.open(false);
  never.drop();
  ASSERT_TRUE(a.ended(never.guid()));
  // Taken as soon as the sessions are reported ended, without waiting for the sink: the durations
  // are already in the ring by then, while the recent-sessions entries arrive later on the status
  // queue.
  RunningSummarySnapshot snapshot;
  a.agent->fillSessionSummary(snapshot);
  EXPECT_EQ(snapshot.sessionDurations.size(), 3u) << "sessions that never logged in leave no duration";
  EXPECT_TRUE(waitUntil([&] { return a.sink->endedCount() == 3; }, 20)) << "nor a recent-sessions entry";
  // Three logged-in sessions and one that never logged in: the counter includes the fourth, the
  // ring above does not.
  EXPECT_EQ(snapshot.sessionCounter, 4);
  EXPECT_GT(snapshot.rxBytes, 0);
  EXPECT_GT(snapshot.txBytes, 0);
}

// A session's stop reported a second time (here first by hand, then by its command thread
// as the client leaves) finds the session gone: its duration and bytes count once.
TEST(AgentSessions, AStopReportedTwiceCountsOnce) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  ASSERT_TRUE(s.client->call(request(FourCC("TIKL"))));
  // The first stop, made on the test's thread while the client is still connected. The summary
  // taken next holds the duration and bytes that the second stop must leave as they are.
  a.agent->commandSessionIsStoppingOnConnection(s.connection.get());
  RunningSummarySnapshot first;
  a.agent->fillSessionSummary(first);
  ASSERT_EQ(first.sessionDurations.size(), 1u);

  const std::string identifier = s.identifier;
  s.drop();
  // The test lets go of its reference and then waits until the agent no longer finds the
  // connection by its identifier, which marks the command thread's own stop as done. Comparing
  // earlier could pass before the second stop has happened.
  s.connection.reset();
  ASSERT_TRUE(waitUntil([&] { return !a.connectionWithIdentifier(identifier); }, 20)) << "the thread's own stop";
  RunningSummarySnapshot second;
  a.agent->fillSessionSummary(second);
  EXPECT_EQ(second.sessionDurations.size(), 1u);
  EXPECT_EQ(second.rxBytes, first.rxBytes);
}

// The periodic refresh destroys leftover snapshots only once no session is left that may
// be using them.
TEST(AgentSessions, TheRefreshKeepsSnapshotsWhileASessionIsOpen) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session s = a.open();
  ASSERT_TRUE(s.connection);
  // The tracker is reached through the session's front end but kept in a local, because it is
  // still inspected after that session has ended.
  const auto tracker =
      a.agent->sessionBooks().sessionFileManager(*s.connection)->fileManager()->settings()->snapshotTracker;
  ASSERT_TRUE(tracker);
  // Made by a manager over an in-memory volume, which destroys it when asked.
  auto volume = std::make_shared<ha::test::MemoryStore>();
  volume->add("/vol", ha::macfs::ItemKind::Directory);
  volume->snapshotVolumes = {"/vol"};
  // The in-memory volume is given the snapshot directly, and the tracker is told of it separately
  // below. Checking both afterwards tells a snapshot really destroyed from one merely forgotten by
  // the tracker.
  volume->snapshots["/vol"] = {"session-snapshot"};
  auto owner = VLFileManager::create(volume);
  tracker->addSnapshotNamed("session-snapshot", "/vol", "", owner);
  // Despite its name, this call is the periodic refresh, and cleaning up leftover snapshots is
  // part of it. With the session open it has to leave both the tracker's entry and the volume's
  // snapshot alone.
  a.agent->refreshIPAddresses();
  EXPECT_EQ(tracker->count(), 1u) << "destroyed under an open session";
  EXPECT_EQ(volume->snapshots["/vol"].size(), 1u);

  s.client->call(request(FourCC("LOGO")));
  ASSERT_TRUE(a.ended(s.guid()));
  a.agent->refreshIPAddresses();
  EXPECT_EQ(tracker->count(), 0u);
  EXPECT_TRUE(volume->snapshots["/vol"].empty());
}

// Each session's start and stop reopens the log on its command thread and notes the time;
// the periodic refresh reads that time to reopen the log when it is due. Under TSan an
// unlocked read of it is a race.
TEST(AgentSessions, TheRefreshReadsTheLogTimeWhileSessionsStartAndStop) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  std::atomic<bool> done{false};
  std::atomic<int> refreshes{0};
  // Calls the refresh over and over, with a pause of a millisecond, while the main thread opens
  // and drops sessions. The overlap is what the test is for; the values it checks are secondary.
  std::thread refresher([&] {
    while (!done.load()) {
      a.agent->refreshIPAddresses();
      refreshes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 4; ++i) {
    Session s = a.open(false);
    // EXPECT and not ASSERT inside this loop: a failed ASSERT would return from the test with the
    // refresher still joinable, and destroying a joinable std::thread ends the process.
    EXPECT_TRUE(s.connection);
    const std::string guid = s.guid();
    s.drop();
    s.connection.reset();
    EXPECT_TRUE(a.ended(guid));
  }
  // Set before the join, since the refresher runs until it sees the flag.
  done.store(true);
  refresher.join();
  EXPECT_GT(refreshes.load(), 0);
}

// --- Pools

TEST(AgentPools, JoinShareAndLeave) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  Session grandChild = a.open();
  Session stranger = a.open(false);
  ASSERT_TRUE(parent.connection && child.connection && grandChild.connection && stranger.connection);
  Connection* p = parent.connection.get();
  Connection* c = child.connection.get();
  Connection* g = grandChild.connection.get();

  struct Refusal {
    const char* name;
    Connection* child;
    Connection* parent;
  };
  Session gone = a.open();
  ASSERT_TRUE(gone.connection);
  gone.client->call(request(FourCC("LOGO")));
  ASSERT_TRUE(a.ended(gone.guid()));
  // Tried before any pool exists, so that each join is refused for its own reason and not because
  // a session is already in a pool.
  for (const Refusal& r : {Refusal{"itself", c, c}, Refusal{"target never logged in", c, stranger.connection.get()},
                           Refusal{"target ended", c, gone.connection.get()}}) {
    EXPECT_FALSE(a.agent->sessionBooks().addSessionOnConnection(r.child, r.parent)) << r.name;
  }

  ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(c, p));
  EXPECT_EQ(a.agent->sessionBooks().sessionFileManager(*c), a.agent->sessionBooks().sessionFileManager(*p));
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*c).get(), p);
  EXPECT_TRUE(a.agent->sessionBooks().sessionFileManager(*p)->fileManager()->settings()->isMultiSession);
  // `g` is logged in and in no pool yet, so it would be a valid target. The two refusals come from
  // the joining session, and they keep a pool from getting a second level.
  EXPECT_FALSE(a.agent->sessionBooks().addSessionOnConnection(c, g)) << "already a pool child";
  EXPECT_FALSE(a.agent->sessionBooks().addSessionOnConnection(p, g)) << "already a pool parent";
  // Joining a child lands in the pool of that child's parent: `g` asks for `c` and gets `p`. Both
  // are then direct children of `p`.
  ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(g, c)) << "a child's pool is its parent's";
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*g).get(), p);

  // A child's traffic counts in the parent's record, while it runs and after it left.
  for (int i = 0; i < 3; ++i) child.client->call(request(FourCC("TIKL")));
  a.agent->sessionBooks().refreshAllConnectionInfo();
  RunningSummarySnapshot before;
  a.agent->fillSessionSummary(before);
  const Value running = before.sessions->at(parent.guid());
  // The count is that of the children, without the parent itself: two now, and one after the first
  // has left.
  EXPECT_EQ(running.find("session_ct")->intValue(), 2);
  EXPECT_FALSE(before.sessions->at(child.guid()).find("primary")->boolValue());
  // Read from the connection after its last request and before it is dropped, so these are the
  // final figures that the parent has to take over.
  const int64_t childRx = c->totalReceivedDataCount();
  const uint32_t childCommands = c->receivedTransactionID();

  child.drop();
  ASSERT_TRUE(a.ended(child.guid()));
  {
    ha::AgentLockHold hold;
    // Copied under the agent lock. `departed` in the parent's record keeps the traffic of children
    // that have left.
    const auto departed = a.record(parent)->departed;
    EXPECT_EQ(departed.rx, childRx);
    EXPECT_EQ(departed.commands, childCommands);
  }
  EXPECT_TRUE(a.agent->sessionBooks().sessionFileManager(*p)->fileManager()->settings()->isMultiSession)
      << "one child is left";
  a.agent->sessionBooks().updateConnectionInfo(p);
  RunningSummarySnapshot after;
  a.agent->fillSessionSummary(after);
  // The total may not fall when a child leaves: its share moves from the running children to the
  // departed sum. Without that step rx_ct would drop by what the child had received.
  EXPECT_GE(after.sessions->at(parent.guid()).find("rx_ct")->longLongValue(), running.find("rx_ct")->longLongValue());
  EXPECT_EQ(after.sessions->at(parent.guid()).find("session_ct")->intValue(), 1);

  // The parent's end ends its children.
  const std::string grandChildGUID = grandChild.guid();
  grandChild.connection.reset();
  parent.drop();
  EXPECT_TRUE(grandChild.client->peerClosed());
  EXPECT_TRUE(a.ended(grandChildGUID));
  // The sink hears of each end in order, on the agent's status queue: once the last record
  // (gone, child, parent, grand-child) arrived, so did the parent's error before it.
  ASSERT_TRUE(waitUntil([&] { return a.sink->endedCount() == 4; }, 20));
  EXPECT_TRUE(a.sink->errorsOf(RecentError::SessionWithoutLogout).size() == 1) << "the parent only";
}

TEST(AgentPools, LastChildLeavingEndsMultiSession) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session parent = a.open();
  Session child = a.open();
  ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(child.connection.get(), parent.connection.get()));
  // The child logs out here instead of being dropped, so the pool is also seen to shrink after an
  // orderly end.
  child.client->call(request(FourCC("LOGO")));
  ASSERT_TRUE(a.ended(child.guid()));
  EXPECT_FALSE(
      a.agent->sessionBooks().sessionFileManager(*parent.connection)->fileManager()->settings()->isMultiSession);
  // The test still holds the child's connection, so it can be asked for its parent after the
  // session has ended, and the answer is null.
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*child.connection), nullptr);
}

// Twenty logged-in sessions join and leave pools from many threads at once, some of them
// in both directions between the same two sessions.
TEST(AgentPools, ConcurrentJoinsAndLeaves) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  std::vector<Session> sessions;
  // The vector is filled before a thread starts. The threads refer to its elements, which a later
  // push_back could move.
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(a.open());
    ASSERT_TRUE(sessions.back().connection) << i;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      Connection* me = sessions[size_t(i)].connection.get();
      // Each session aims at the next one and the last wraps round to the first: session 19 asks
      // for session 0. If joins were not decided one at a time, the ring could close on itself.
      Connection* other = sessions[size_t((i + 1) % 20)].connection.get();
      for (int round = 0; round < 20; ++round) {
        // A refusal is an ordinary outcome here, since either session may already have a role in a
        // pool that rules the join out.
        if (a.agent->sessionBooks().addSessionOnConnection(me, other)) {
          sessions[size_t(i)].client->call(request(FourCC("TIKL")));
          // The parent is asked for again and not assumed to be `other`: if `other` was itself a
          // child at that moment, this session joined the pool of its parent instead.
          if (auto parent = a.agent->sessionBooks().sessionPoolParent(*me))
            a.agent->sessionBooks().removeChildSessionOnConnection(me, parent.get());
        }
        a.agent->sessionBooks().refreshAllConnectionInfo();
      }
    });
  }
  for (auto& t : threads) t.join();
  // No session became its own ancestor and every pool is a tree of depth one.
  for (auto& s : sessions) {
    auto parent = a.agent->sessionBooks().sessionPoolParent(*s.connection);
    if (parent) {
      EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*parent), nullptr);
    }
  }
  // The clients are dropped in one pass and waited for in a second, so that the ends overlap
  // instead of coming one by one.
  for (auto& s : sessions) s.drop();
  for (auto& s : sessions) EXPECT_TRUE(a.ended(s.guid()));
}

// --- Reclaim

TEST(AgentReclaim, MovesTheFrontEndDescriptionAndPool) {
  InProcessAgent a;
  ASSERT_TRUE(a.agent);
  Session old = a.open();
  Session child = a.open();
  ASSERT_TRUE(old.connection && child.connection);
  ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(child.connection.get(), old.connection.get()));
  // Held from before the reclaim, so that the old record can still be looked at once the session
  // has been given up.
  const auto oldRecord = a.record(old);
  {
    ha::AgentLockHold hold;
    oldRecord->client.description = "a laptop";
  }
  auto frontEnd = a.agent->sessionBooks().sessionFileManager(*old.connection);

  Session fresh = a.open();
  ASSERT_TRUE(fresh.connection);
  // The request names the old session by its identifier, not by the GUID under which the session
  // books list it.
  auto reply = fresh.client->call(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(old.identifier)}})));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->header.errCode, 0);

  EXPECT_EQ(a.agent->sessionBooks().sessionFileManager(*fresh.connection), frontEnd);
  EXPECT_EQ(a.agent->sessionBooks().sessionFileManager(*old.connection), nullptr);
  {
    ha::AgentLockHold hold;
    EXPECT_EQ(oldRecord->reclaimBy, fresh.guid());
    EXPECT_EQ(a.record(fresh)->client.description, "a laptop");
  }
  EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*child.connection), fresh.connection);
  const std::string oldGUID = old.guid();
  old.connection.reset();
  EXPECT_TRUE(old.client->peerClosed());
  ASSERT_TRUE(a.ended(oldGUID));
  // A parent's end ends its children. The child survives this one because it was handed to the new
  // session before the old one stopped.
  EXPECT_EQ(a.agent->sessionBooks().sessionWithID(child.guid()), child.connection) << "the pool lives on";

  ASSERT_TRUE(waitUntil([&] { return a.sink->endedCount() == 1; }, 20));
  {
    std::lock_guard g(a.sink->mutex);
    const Value& record = a.sink->endedSessions[0].first;
    EXPECT_EQ(a.sink->endedSessions[0].second, oldGUID);
    EXPECT_EQ(record.find("reclaimBy")->stringValue(), fresh.guid());
  }
  // Neither the old session nor a pool parent has a host to give, so the error carries the
  // placeholder.
  EXPECT_EQ(a.sink->errorsOf(RecentError::ReclaimedSession), (std::vector<std::vector<std::string>>{{"n/a"}}));
  EXPECT_TRUE(a.sink->errorsOf(RecentError::SessionWithoutLogout).empty()) << "a reclaimed session ended properly";
}

// The special case in which the new session is already a child of the one it takes over. It has to
// leave its place as a member while it becomes the leader; kept as a child, it would be its own
// parent.
TEST(AgentReclaim, AMemberReclaimingItsParentLeadsTheRestOfThePool) {
  for (bool withSibling : {true, false}) {
    SCOPED_TRACE(withSibling ? "with a sibling" : "alone");
    InProcessAgent a;
    ASSERT_TRUE(a.agent);
    Session old = a.open();
    Session fresh = a.open();
    Session sibling = a.open();
    ASSERT_TRUE(old.connection && fresh.connection && sibling.connection);
    ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(fresh.connection.get(), old.connection.get()));
    if (withSibling) {
      ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(sibling.connection.get(), old.connection.get()));
    }

    ASSERT_EQ(a.agent->reclaimSessionOnConnection(old.connection.get(), fresh.connection.get()), true);
    EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*fresh.connection), nullptr) << "not its own member";
    auto frontEnd = a.agent->sessionBooks().sessionFileManager(*fresh.connection);
    ASSERT_TRUE(frontEnd);
    // Multi-session stays on just as long as a child remains: with a sibling the new leader has
    // one, without it the pool is empty.
    EXPECT_EQ(frontEnd->fileManager()->settings()->isMultiSession, withSibling);
    // What follows is about the sibling, which in this round never joined the pool.
    if (!withSibling) continue;
    EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*sibling.connection), fresh.connection);

    // The new leader's end still ends the pool, and only once.
    const std::string siblingGUID = sibling.guid();
    const std::string freshGUID = fresh.guid();
    sibling.connection.reset();
    // Dropping the leader alone has to end both sessions. The sibling's client did nothing, so its
    // closed connection comes from the pool's end.
    fresh.drop();
    EXPECT_TRUE(a.ended(freshGUID));
    EXPECT_TRUE(sibling.client->peerClosed());
    EXPECT_TRUE(a.ended(siblingGUID));
  }
}

// The hosts known to the old session and to its pool parent, and in `named` the text expected in
// the error.
struct ReclaimedHost {
  const char* name;
  std::optional<std::string> oldHost, parentHost;
  std::string named;
};

// The old session's own host comes first, then its pool parent's, then "n/a". The old session is a
// child in all the cases, so the parent's host can be looked up while the reclaim is under way.
TEST(AgentReclaim, TheErrorNamesTheHostOrItsPoolParentsHost) {
  const std::vector<ReclaimedHost> cases = {
      {"own host", std::string("laptop.local"), std::string("desk.local"), "laptop.local"},
      {"pool parent's host", std::nullopt, std::string("desk.local"), "desk.local"},
      {"no host", std::nullopt, std::nullopt, "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessAgent a;
    ASSERT_TRUE(a.agent);
    Session parent = a.open();
    Session old = a.open();
    Session fresh = a.open();
    ASSERT_TRUE(parent.connection && old.connection && fresh.connection);
    ASSERT_TRUE(a.agent->sessionBooks().addSessionOnConnection(old.connection.get(), parent.connection.get()));
    {
      ha::AgentLockHold hold;
      a.record(old)->client.host = c.oldHost;
      a.record(parent)->client.host = c.parentHost;
    }

    // Called on the agent directly, without a client's request, so the hosts set just above are
    // the ones the reclaim finds.
    ASSERT_EQ(a.agent->reclaimSessionOnConnection(old.connection.get(), fresh.connection.get()), true);
    EXPECT_EQ(a.agent->sessionBooks().sessionPoolParent(*fresh.connection), parent.connection) << "the pool is joined";
    {
      ha::AgentLockHold hold;
      // The old session's record keeps the same sentence as its summary, so the text shown for the
      // session and the recorded error agree on the host.
      EXPECT_EQ(a.record(old)->client.summary,
                recentErrorMessage(Bundle::main(), RecentError::ReclaimedSession, {c.named}));
    }
    ASSERT_TRUE(waitUntil([&] { return a.sink->errorsOf(RecentError::ReclaimedSession).size() == 1; }, 20));
    EXPECT_EQ(a.sink->errorsOf(RecentError::ReclaimedSession)[0], std::vector<std::string>{c.named});
  }
}

// --- Secrets

TEST(AgentLogin, ConsoleLogHoldsNoSecrets) {
  {
    InProcessAgent a;
    ASSERT_TRUE(a.agent);
    ASSERT_TRUE(a.open().connection);
    ASSERT_TRUE(refusedLogin(a, InProcessAgent::kUser, "a wrong one"));
  }
  // Read after the block above has destroyed the agent, so that whatever it logs while shutting
  // down is included.
  const std::string log = consoleLog();
  // An unreadable log comes back empty and would contain no secrets either, which would let the
  // test pass without having checked a thing.
  ASSERT_FALSE(log.empty());
  // The values derived from the login are searched for as well as the plain ones: the digest texts
  // and the seed of the payload cipher. A failure prints the position of the match, not the
  // secret.
  for (const std::string& secret : {InProcessAgent::kUser, InProcessAgent::kPassword,
                                    loginDigestText(InProcessAgent::kUser), loginDigestText(InProcessAgent::kPassword),
                                    payloadCipherSeed(InProcessAgent::kPassword, InProcessAgent::kUser)}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace ha::test
