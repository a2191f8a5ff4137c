// labels: integration concurrency
// What a client that has not logged in, or a slow one, can hold of the command server:
// places before login per source and in all, a fixed lifetime before login, threads freed
// at once by dropped connections that never logged in, requests that must arrive whole
// within the idle limit, and a stop that frees the reads of slow clients.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <thread>

#include "net/command_server_connection.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/test_server_delegate.h"
#include "support/wait_until.h"

namespace ha {
namespace {

const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

using test::ProtocolClient;
using test::ProtocolRequest;
using test::TestServerDelegate;

ProtocolRequest request(FourCC code, Value arguments = Value()) {
  ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  r.dataFormat = r.arguments.isNull() ? kFormatNull : kFormatPropertyList;
  return r;
}


struct Harness {
  TestServerDelegate delegate;
  std::shared_ptr<VLNCommandServerConnection> server = std::make_shared<VLNCommandServerConnection>();
  std::deque<ProtocolClient> clients;

  explicit Harness(float idleLimit = 5) {
    server->setDelegate(&delegate);
    server->setRequireAuthentication(true);
    server->setClientDeathTimeout(idleLimit);
    server->setExitsOnStopServerTimeout(false);
    server->setPendingConnectionLimit(64);
  }
  ~Harness() {
    if (server) server->stopServer();
  }
  ProtocolClient& connectFrom(const std::string& source) {
    ProtocolClient& c = clients.emplace_back();
    EXPECT_TRUE(c.connectFrom(source, "127.0.0.1", server->port()));
    return c;
  }
  bool logIn(ProtocolClient& c) {
    auto reply = c.call(request(FourCC("LOGN"), Value::dictionary({{"uNam", Value(TestServerDelegate::kUser)},
                                                                    {"uPwd", Value(TestServerDelegate::kPassword)}})));
    return reply && reply->header.errCode == 0;
  }
  // The client was admitted: it is served.
  static bool served(ProtocolClient& c) {
    auto reply = c.call(request(FourCC("TIKL")));
    return reply && reply->header.errCode == 0;
  }
};

// Beyond its source's limit a connection is closed unanswered; with every place in all
// taken, a newcomer from another source is served and the oldest connection of the busiest
// source ends instead.
TEST(CommandServerLimits, ConnectionsBeforeLoginAreLimitedPerSourceAndInAll) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setPreLoginLimits(PreLoginLimits{.perSource = 3, .total = 5});
  ASSERT_TRUE(h.server->startServerOnPort(0));
  auto admission = h.server->preLoginAdmission();
  ASSERT_TRUE(admission);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.2"))) << i;
  EXPECT_TRUE(h.connectFrom("127.0.0.2").closedWithoutReply()) << "a fourth from one source";
  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.3"))) << "another source";

  // A login gives the place back.
  ASSERT_TRUE(h.logIn(h.clients[0]));
  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.2"))) << "the logged-in session no longer counts";
  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.4")));
  EXPECT_EQ(admission->admitted(), 5u);

  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.5"))) << "a sixth before login, from a fresh address";
  EXPECT_TRUE(h.clients[1].closedWithoutReply()) << "the oldest from the busiest source made room";
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinECONNABORTED);
  EXPECT_EQ(admission->refused(), 1u);
  EXPECT_EQ(admission->evicted(), 1u);
  EXPECT_TRUE(Harness::served(h.clients[0])) << "a logged-in session is never made room for";

  // A session that ends gives its place back (and leaves the registry just after its last
  // delegate call): the next newcomer ends nobody.
  h.clients[2].close();
  ASSERT_TRUE(h.delegate.waitForEndings(2));
  for (int i = 0; i < 1500 && (admission->admitted() != 4 || h.server->commandThreadCount() != 5); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(admission->admitted(), 4u);
  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.6")));
  EXPECT_EQ(admission->evicted(), 1u);
  EXPECT_EQ(h.server->commandThreadCount(), 6) << "five before login and the logged-in one";
}

// Keep-alives answer before login but do not extend its lifetime; a logged-in session
// sending the same keep-alives stays.
TEST(CommandServerLimits, KeepAlivesDoNotExtendTheLifetimeBeforeLogin) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setPreLoginLimits(PreLoginLimits{.lifetime = std::chrono::seconds(2)});
  ASSERT_TRUE(h.server->startServerOnPort(0));
  const auto start = std::chrono::steady_clock::now();  // before the lifetime starts
  ProtocolClient& anonymous = h.connectFrom("127.0.0.2");
  ProtocolClient& member = h.connectFrom("127.0.0.3");
  ASSERT_TRUE(h.logIn(member));

  int answered = 0;
  while (Harness::served(anonymous) && answered < 600) {
    ++answered;
    EXPECT_TRUE(Harness::served(member));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(answered, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "not before the lifetime";
  EXPECT_TRUE(anonymous.closedWithoutReply()) << "ended after " << answered << " keep-alives";
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinETIMEDOUT);
  EXPECT_TRUE(Harness::served(member)) << "the logged-in session keeps its idle rules";
}

// A session that may be reclaimed lingers after its client dropped it; one that never
// logged in has nothing to reclaim and frees its thread at once.
TEST(CommandServerLimits, ADroppedConnectionFreesItsThreadUnlessLoggedIn) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h(120);
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.server->startServerOnPort(0));
  ProtocolClient& member = h.connectFrom("127.0.0.2");
  ASSERT_TRUE(h.logIn(member));
  ProtocolClient& anonymous = h.connectFrom("127.0.0.3");
  ASSERT_TRUE(Harness::served(anonymous));
  member.close();
  anonymous.close();

  ASSERT_TRUE(h.delegate.waitForEndings(1)) << "the idle limit (120 s) is far beyond this wait";
  ASSERT_TRUE(test::waitUntil([&] { return h.server->commandThreadCount() <= 1; }, 60))
      << "the anonymous connection's thread ends at once";
  // The logged-in session must not end in this window: the wait is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.delegate.endings().size(), 1u);
  EXPECT_EQ(h.server->commandThreadCount(), 1) << "the logged-in session lingers for a reclaim";
}

// Lowers this process's soft open-file limit for one test.
struct OpenFileLimit {
  struct rlimit saved {};
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit lowered = saved;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Short of descriptors, the server refuses connections and the process's own files still
// open.
TEST(CommandServerLimits, ConnectionsAreRefusedBeforeTheDescriptorReserve) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  ASSERT_TRUE(h.server->startServerOnPort(0));
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  int served = 0, refused = 0;
  {
    // Room for a few connections above the reserve; each takes two descriptors here, the
    // client's and the server's.
    OpenFileLimit limit(rlim_t(lowestFree + kReservedDescriptors + 8));
    for (int i = 0; i < 12; ++i) {
      ProtocolClient& c = h.connectFrom("127.0.0.2");
      if (Harness::served(c))
        ++served;
      else
        ++refused;
    }
    const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(own, 0) << "the reserve is left for the process's own files";
    if (own >= 0) ::close(own);
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(h.server->refusedForDescriptors(), uint64_t(refused));
  EXPECT_TRUE(Harness::served(h.connectFrom("127.0.0.3"))) << "served again with descriptors to spare";
}

// Sends the header of a request announcing a payload, then one byte of it every `period`
// until told to stop or the server closes.
struct Trickler {
  ProtocolClient& client;
  std::atomic<bool> stop{false};
  std::atomic<size_t> trickled{0};  // payload bytes sent after the first
  std::thread thread;
  Trickler(ProtocolClient& c, std::chrono::milliseconds period) : client(c) {
    ProtocolRequest r = request(FourCC("TIKL"), Value(std::string(900, 'x')));
    auto bytes = client.encodeRequest(r);
    EXPECT_TRUE(bytes);
    if (!bytes) return;
    EXPECT_TRUE(client.sendRaw(std::span(bytes->data(), kDatagramHeaderSize + 1)));
    thread = std::thread([this, period, rest = Bytes(bytes->begin() + kDatagramHeaderSize + 1, bytes->end())] {
      for (uint8_t byte : rest) {
        if (stop.load()) return;
        std::this_thread::sleep_for(period);
        if (::send(client.descriptor(), &byte, 1, MSG_NOSIGNAL) != 1) return;
        ++trickled;
      }
    });
  }
  ~Trickler() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST(CommandServerLimits, ARequestMustArriveWholeWithinTheIdleLimit) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h(2);
  ASSERT_TRUE(h.server->startServerOnPort(0));
  ProtocolClient& client = h.connectFrom("127.0.0.2");
  Trickler trickle(client, std::chrono::milliseconds(200));
  EXPECT_TRUE(client.closedWithoutReply(60)) << "bytes every 0.2 s do not keep a request alive";
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinETIMEDOUT);
}

// The stop of a server whose idle limit is far away frees a session reading a trickled
// request well before that limit (the stop's deadline), so it never ends abandoned.
TEST(CommandServerLimits, AStopFreesTheReadOfATricklingClient) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h(120);
  ASSERT_TRUE(h.server->startServerOnPort(0));
  ProtocolClient& client = h.connectFrom("127.0.0.2");
  Trickler trickle(client, std::chrono::milliseconds(500));
  // The session is inside the payload once it has read the header and more than one byte
  // of the payload: bytes were trickled after the first and its socket holds none unread.
  const auto insideThePayload = [&] {
    const auto sessions = h.server->commandThreadConnections();
    int unread = -1;
    return sessions.size() == 1 && trickle.trickled.load() > 0 &&
           ::ioctl(sessions[0]->socket(), FIONREAD, &unread) == 0 && unread == 0;
  };
  ASSERT_TRUE(test::waitUntil(insideThePayload, 60)) << "the session never read into the payload";

  const auto start = std::chrono::steady_clock::now();
  h.server->stopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "ended long before the deadline";
  EXPECT_EQ(h.server->commandThreadCount(), 0);
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  EXPECT_TRUE(client.closedWithoutReply());
}

}  // namespace
}  // namespace ha
