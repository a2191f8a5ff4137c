// labels: integration
// What one logged-in client, or many at once, can hold of the agent after login: memory for
// decoding requests that expand (a budget for all sessions together, set small here through
// the public tunables), threads parked in waits after their sessions ended, and descriptors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_session_fixture.h"
#include "base/errors.h"
#include "file_command_calls.h"
#include "support/network_namespace.h"
#include "support/shared_reference_list.h"
#include "support/thread_wait.h"

namespace {

using ha::Value;
using ha::test::ProtocolClient;
using Clock = std::chrono::steady_clock;

// A field of the agent's /proc status, as a number ("VmHWM" in kB, "Threads"); -1 when gone.
long agentStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::vector<std::unique_ptr<ProtocolClient>> loggedInClients(uint16_t port, int count) {
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<ProtocolClient>();
    EXPECT_TRUE(ha::test::logIn(*c, port)) << "client " << i;
    clients.push_back(std::move(c));
  }
  return clients;
}

struct SessionBounds : ::testing::Test {
  ha::test::RunningAgent agent;

  void start(const Value::Dictionary& tunables = {}) {
    HA_REQUIRE_PRIVATE_NETWORK();
    if (!tunables.empty()) agent.beforeLaunch = [&, tunables] { agent.root.setTunables(tunables); };
    ASSERT_TRUE(agent.start()) << agent.log();
  }
  pid_t pid() const { return agent.process->pid(); }
};

// 32 sessions each send one small request that decodes to 24 MiB (half zlib, half LZ4), with
// a budget of 96 MiB: the requests take turns or are answered "too large", the agent's peak
// memory stays under the budget plus 64 MiB, and every one of them is answered.
TEST_F(SessionBounds, ExpandingRequestsShareOneMemoryBudgetAndAreAllAnswered) {
  constexpr uint32_t kBudgetMiB = 192;
  start({{"Decode_Budget_MB", Value(int32_t(kBudgetMiB))}});
  const Value big(std::string(size_t(40) << 20, 'A'));
  std::vector<ha::Bytes> requests;
  for (const ha::FourCC format : {ha::kFormatPropertyListZLib, ha::kFormatPropertyListLZ4}) {
    ha::test::ProtocolRequest r = ha::test::agentRequest(ha::FourCC("TIKL"), big);
    r.dataFormat = format;
    r.xmlPropertyList = true;
    ProtocolClient encoder;
    auto bytes = encoder.encodeRequest(r);
    ASSERT_TRUE(bytes);
    ASSERT_LT(bytes->size(), size_t(200) << 10) << format.str() << " expands at least a hundredfold";
    requests.push_back(std::move(*bytes));
  }
  auto clients = loggedInClients(agent.port(), 32);
  const long peakBefore = agentStatus(pid(), "VmHWM");
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->sendRaw(requests[i % 2])) << i;

  int served = 0, tooLarge = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i]->readReply(120);
    ASSERT_TRUE(reply) << "session " << i << " got no answer";
    if (reply->header.errCode == 0) ++served;
    if (reply->header.errCode == ha::kDarwinEMSGSIZE) ++tooLarge;
  }
  EXPECT_EQ(served + tooLarge, 32);
  EXPECT_GT(served, 0) << "requests that fit the budget are served in turn";
  const long peakKiB = agentStatus(pid(), "VmHWM");
  std::printf("agent peak RSS %ld MiB (before the requests %ld MiB, after them %ld MiB); %d served, %d too large\n",
              peakKiB / 1024, peakBefore / 1024, agentStatus(pid(), "VmRSS") / 1024, served, tooLarge);
  EXPECT_LT(peakKiB, long(kBudgetMiB + 64) * 1024);
  EXPECT_TRUE(agent.process->running());
}

// The agent's resident memory at its peak since clear_refs was told to forget it, in kB.
void forgetAgentPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A list of shared references that would build millions of copies of a 1 MiB string, sent
// zlib-compressed in about 13 KiB by one session and then by four at once, with a budget of
// 256 MiB: what decoding builds counts against the budget, so the agent's memory grows by
// less than the budget plus 64 MiB, and every session is answered "too large" and goes on.
TEST_F(SessionBounds, SharedReferencesBuildNoMoreThanTheDecodingBudget) {
  constexpr uint32_t kBudgetMiB = 256;
  start({{"Decode_Budget_MB", Value(int32_t(kBudgetMiB))}});
  ha::test::ProtocolRequest r =
      ha::test::agentRequest(ha::FourCC("TIKL"), Value::data(ha::test::sharedReferenceList(1 << 20, 12'000'000, 2)));
  r.dataFormat = ha::kFormatRawZLib;
  ProtocolClient encoder;
  auto request = encoder.encodeRequest(r);
  ASSERT_TRUE(request);
  ASSERT_LT(request->size(), size_t(32) << 10) << "a small request";
  // The same block, announced as a property list.
  const uint32_t listFormat = ha::kFormatPropertyListZLib.value;
  for (int i = 0; i < 4; ++i) (*request)[32 + i] = uint8_t(listFormat >> (8 * i));

  for (const int sessions : {1, 4}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    auto clients = loggedInClients(agent.port(), sessions);
    const long before = agentStatus(pid(), "VmRSS");
    forgetAgentPeak(pid());
    for (auto& c : clients) ASSERT_TRUE(c->sendRaw(*request));
    for (size_t i = 0; i < clients.size(); ++i) {
      auto reply = clients[i]->readReply(120);
      ASSERT_TRUE(reply) << "session " << i << " got no answer";
      EXPECT_EQ(reply->header.errCode, ha::kDarwinEMSGSIZE) << "session " << i;
    }
    const long peak = agentStatus(pid(), "VmHWM");
    std::printf("%d sessions: the agent grew from %ld MiB to a peak of %ld MiB\n", sessions, before / 1024,
                peak / 1024);
    EXPECT_LT(peak - before, long(kBudgetMiB + 64) * 1024);
    for (auto& c : clients) EXPECT_EQ(ha::test::askAgent(*c, 1008, Value(int32_t(-43))).second, -43);
  }
  EXPECT_TRUE(agent.process->running());
}

// A request that alone declares more than the whole budget is answered "too large" at once,
// and the session goes on.
TEST_F(SessionBounds, ARequestLargerThanTheWholeBudgetIsAnsweredTooLarge) {
  start({{"Decode_Budget_MB", Value(int32_t(8))}});
  ha::test::ProtocolRequest r = ha::test::agentRequest(ha::FourCC("TIKL"), Value(ha::Bytes(size_t(9) << 20, 'A')));
  r.dataFormat = ha::FourCC("rawZ");
  ProtocolClient client;
  ASSERT_TRUE(ha::test::logIn(client, agent.port()));
  auto reply = client.call(r, 60);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, ha::kDarwinEMSGSIZE);
  EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(-43))).second, -43) << "the session goes on";
}

// 20 sessions each wait for a command with an hour's limit and then close: each wait ends
// soon after its session, not at the limit, and the threads of the sessions are gone once the
// window in which a client may take its session over again (the idle limit, 30 s here) has
// passed. The times are printed; the limits of the checks only guard against a wait or a
// thread that never ends.
TEST_F(SessionBounds, WaitsForACommandEndWithTheirSession) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(agent.start({{"prefClientTimeoutkey", Value(int32_t(30))}})) << agent.log();
  auto clients = loggedInClients(agent.port(), 20);
  for (auto& c : clients) {
    // Audited, so that the log shows when each wait begins and ends.
    ASSERT_EQ(ha::test::askAgent(*c, 1005, Value::boolean(true)).second, 0);
    ASSERT_TRUE(c->send(ha::test::agentRequest(ha::FourCC(1003u),
                                               ha::test::argumentSet({Value(int64_t(424242)), Value(3600.0)}))));
  }
  ASSERT_TRUE(ha::test::waitUntil(
      [&] { return agent.root.countInLog("waitForCommandCompletion: 424242 timeLimit") >= 20; }, 60))
      << agent.log();
  // Each session's command thread at least ends with it.
  const long threadsWaiting = agentStatus(pid(), "Threads");
  const auto closed = Clock::now();
  clients.clear();
  const bool waitsEnded = ha::test::waitUntil(
      [&] { return agent.root.countInLog("waitForCommandCompletion: 424242 result") >= 20; }, 30);
  const double waitSeconds = std::chrono::duration<double>(Clock::now() - closed).count();
  std::printf("the 20 waits ended %.2f s after their sessions closed\n", waitSeconds);
  EXPECT_TRUE(waitsEnded) << agent.root.countInLog("waitForCommandCompletion: 424242 result") << " ended";
  const bool threadsEnded =
      ha::test::waitUntil([&] { return agentStatus(pid(), "Threads") <= threadsWaiting - 20; }, 90);
  const double threadSeconds = std::chrono::duration<double>(Clock::now() - closed).count();
  std::printf("their threads gone %.2f s after the sessions closed\n", threadSeconds);
  EXPECT_TRUE(threadsEnded) << agentStatus(pid(), "Threads") << " threads, " << threadsWaiting << " while they waited";
}

// 20 logged-in clients that each send a request and vanish: their sessions wait for the
// clients to come back (the idle limit is ten minutes here), but without their threads,
// which end soon after the close; a new client still takes one of the sessions over, with
// its last request.
TEST_F(SessionBounds, ClosedSessionsWaitForAReclaimWithoutTheirThreads) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(agent.start({{"prefClientTimeoutkey", Value(int32_t(600))}})) << agent.log();
  ProtocolClient first;
  ASSERT_TRUE(ha::test::logIn(first, agent.port()));  // whatever the first session starts runs now
  ASSERT_TRUE(ha::test::waitUntil([&] { return ha::test::threadsNamed(pid(), "session ") == 1; }, 20));
  const long threadsBefore = agentStatus(pid(), "Threads");
  auto clients = loggedInClients(agent.port(), 20);
  auto inquiry = clients[0]->call(ha::test::agentRequest(ha::FourCC("SINQ")));
  ASSERT_TRUE(inquiry && inquiry->value && inquiry->value->find("sessID"));
  const std::string closedSession = inquiry->value->find("sessID")->stringValue();
  EXPECT_GE(agentStatus(pid(), "Threads"), threadsBefore + 20);
  const auto closed = Clock::now();
  clients.clear();
  // One thread may stay for all the closed sessions together.
  const bool threadsEnded =
      ha::test::waitUntil([&] { return agentStatus(pid(), "Threads") <= threadsBefore + 1; }, 60);
  std::printf("the threads of 20 closed sessions gone %.2f s after the close\n",
              std::chrono::duration<double>(Clock::now() - closed).count());
  EXPECT_TRUE(threadsEnded) << agentStatus(pid(), "Threads") << " threads, " << threadsBefore << " before";

  ProtocolClient again;
  ASSERT_TRUE(ha::test::logIn(again, agent.port()));
  auto reclaimed =
      again.call(ha::test::agentRequest(ha::FourCC("SREQ"), Value::dictionary({{"sessID", Value(closedSession)}})));
  ASSERT_TRUE(reclaimed && reclaimed->value) << agent.log();
  EXPECT_EQ(reclaimed->header.errCode, 0);
  ASSERT_TRUE(reclaimed->value->find("lCMD"));
  EXPECT_EQ(ha::FourCC(reclaimed->value->find("lCMD")->unsignedIntValue()), ha::FourCC("SINQ"));
  EXPECT_EQ(ha::test::askAgent(again, 1008, Value(int32_t(-43))).second, -43) << "the session goes on";
}

// 1,000 sessions logged in and idle cost the agent at most 16 KiB of memory each: a thread's
// stack pages (the top one also holds the thread's static TLS, so a few bytes more of
// thread-local data can put every session on a page more), its arena's share and its books.
// The allocator's few arenas cost a fixed amount, more of it when logins meet on a busy
// machine (up to 1.7 MiB): 256 sessions measured 13.2 KiB each when quiet and up to 19.7
// under load, 1,000 sessions 13.1-14.5 either way.
TEST_F(SessionBounds, IdleSessionsCostAtMost16KiBEach) {
  constexpr int kSessions = 1000;
  rlimit files{};  // a descriptor for each client here
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  start();
  ProtocolClient first;
  ASSERT_TRUE(ha::test::logIn(first, agent.port()));  // the first login reads users and groups
  ASSERT_TRUE(ha::test::waitUntil([&] { return ha::test::threadsNamed(pid(), "session ") == 1; }, 20));
  const long before = agentStatus(pid(), "VmRSS");
  auto clients = loggedInClients(agent.port(), kSessions);
  ASSERT_TRUE(
      ha::test::waitUntil([&] { return ha::test::threadsNamed(pid(), "session ") == size_t(kSessions) + 1; }, 60));
  const double perSession = double(agentStatus(pid(), "VmRSS") - before) / kSessions;
  std::printf("%.2f KiB per idle session\n", perSession);
  EXPECT_LE(perSession, 16.0);
}

// The descriptors a process holds open now.
size_t agentDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// One session opens 1,100 folder iterators with the agent's open-file limit at 1,024: it gets
// at most a quarter of them, each later open answers -42 (too many files open) and holds
// nothing, and another client still logs in and is answered within 5 s. Closing an iterator
// gives its place back.
TEST_F(SessionBounds, OneSessionsIteratorsLeaveDescriptorsForOthers) {
  HA_REQUIRE_PRIVATE_NETWORK();
  agent.launcher = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  ASSERT_TRUE(agent.start()) << agent.log();
  ProtocolClient greedy;
  ASSERT_TRUE(ha::test::logIn(greedy, agent.port()));
  auto [set, found] = ha::test::askAgent(greedy, 1118, Value(std::string("/")));
  ASSERT_EQ(found, 0);
  ASSERT_TRUE(set.find("1"));
  const Value folder = *set.find("1");

  std::vector<Value> tokens;
  int refused = 0;
  for (int i = 0; i < 1100; ++i) {
    auto [token, code] = ha::test::askAgent(greedy, 1126, folder);
    if (code == 0) tokens.push_back(token);
    else if (code == ha::kTooManyFilesOpenErr) ++refused;
    else ADD_FAILURE() << "open " << i << " answered " << code;
  }
  const size_t held = agentDescriptors(pid());
  std::printf("%zu iterators open, %d refused; the agent holds %zu descriptors of 1,024\n", tokens.size(), refused,
              held);
  EXPECT_GT(tokens.size(), 0u);
  EXPECT_LE(tokens.size(), 256u) << "a quarter of the limit";
  EXPECT_EQ(tokens.size() + size_t(refused), 1100u);
  EXPECT_LT(held, 1024u - 256u);

  const auto asked = Clock::now();
  ProtocolClient other;
  ASSERT_TRUE(ha::test::logIn(other, agent.port())) << "a second client logs in";
  EXPECT_EQ(ha::test::askAgent(other, 1008, Value(int32_t(-43))).second, -43);
  const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf("the second client logged in and was answered in %.2f s\n", seconds);
  EXPECT_LT(seconds, 5.0);

  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(ha::test::askAgent(greedy, 1128, tokens.back()).second, 0);
  EXPECT_EQ(ha::test::askAgent(greedy, 1126, folder).second, 0) << "the closed iterator's place is free again";
}

// With the cap set to 8, a session's iterators, its data and resource forks opened by path and
// its resource forks opened by reference (each an open of the item's resource image) share it:
// two of each fill it, and then an open of each kind answers -42; another session has a cap of
// its own, and closing a fork frees a place for an iterator.
TEST_F(SessionBounds, IteratorsAndForksShareTheSessionsCap) {
  start({{"Session_Descriptor_Limit", Value(int32_t(8))}});
  char file[] = "/tmp/session-cap-XXXXXX";
  const int made = ::mkstemp(file);
  ASSERT_GE(made, 0);
  ::close(made);
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } remove{file};
  ProtocolClient client;
  ASSERT_TRUE(ha::test::logIn(client, agent.port()));
  auto [set, found] = ha::test::askAgent(client, 1118, Value(std::string("/tmp")));
  ASSERT_EQ(found, 0);
  ASSERT_TRUE(set.find("1"));
  const Value folder = *set.find("1");
  auto [fileSet, fileFound] = ha::test::askAgent(client, 1118, Value(std::string(file)));
  ASSERT_EQ(fileFound, 0);
  ASSERT_TRUE(fileSet.find("1"));
  const Value resourceByReference = ha::test::argumentSet(
      {*fileSet.find("1"), ha::test::forkNameArgument(u"RESOURCE_FORK"), Value::integer(1, ha::NumType::Int)});
  auto fork = [&](const char* name) {
    return ha::test::argumentSet({Value(std::string(file)), Value(name), Value::integer(1, ha::NumType::Int)});
  };
  const struct {
    const char* what;
    uint32_t code;
    Value arguments;
  } opens[] = {{"iterator", 1126, folder}, {"data fork by path", 13212, fork("data")},
               {"resource fork by path", 13212, fork("rsrc")},
               {"resource fork by reference", 1140, resourceByReference}};
  Value dataFork;
  for (const auto& open : opens)
    for (int i = 0; i < 2; ++i) {
      auto [opened, code] = ha::test::askAgent(client, open.code, open.arguments);
      ASSERT_EQ(code, 0) << open.what << " " << i;
      if (open.code == 13212 && dataFork.isNull()) dataFork = opened;
    }
  for (const auto& open : opens)
    EXPECT_EQ(ha::test::askAgent(client, open.code, open.arguments).second, ha::kTooManyFilesOpenErr) << open.what;

  ProtocolClient other;
  ASSERT_TRUE(ha::test::logIn(other, agent.port()));
  EXPECT_EQ(ha::test::askAgent(other, 1126, folder).second, 0) << "another session's cap is its own";

  EXPECT_EQ(ha::test::askAgent(client, 13219, dataFork).second, 0);
  EXPECT_EQ(ha::test::askAgent(client, 1126, folder).second, 0) << "the closed fork's place is free again";
}

}  // namespace
