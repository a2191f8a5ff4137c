// labels: integration concurrency
// The socket connection's roles over loopback and Unix-domain sockets: listening, accepting
// under descriptor pressure, connecting, closing, errors, throttling and reclaim.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/unique_fd.h"

#include "net/socket_connection.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace ha {
namespace {

// Registered at static initialization because gtest wants its environments before the run starts;
// gtest deletes it afterwards.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The bytes that arrived on `fd` and wait to be read.
int bytesWaiting(int fd) {
  // A failed ioctl gives -1, which cannot be mistaken for an empty queue.
  int count = -1;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Whether a TCP socket of this network namespace has sent its SYN to `port` on 127.0.0.1
// and waits for the answer.
bool synSentTo(uint16_t port) {
  // This table lists IPv4 sockets only; a connect made through an IPv6 socket would not be found
  // in it.
  std::ifstream table("/proc/self/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(port));
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    // The first four columns are the slot, the local address, the remote address and the state; 02
    // is SYN_SENT. A line too short to hold them is passed over.
    if (fields >> slot >> local >> peer >> state && peer == remote && state == "02") return true;
  }
  return false;
}

// Counts the delegate's callbacks. The counters are atomic, so a callback may arrive on another
// thread than the one that checks them.
class Events : public VLNSocketConnectionDelegateProtocol {
 public:
  void establishedConnection(VLNSocketConnection*) override { ++established; }
  void willCloseConnection(VLNSocketConnection*) override { ++willClose; }
  void didCloseConnection(VLNSocketConnection*) override { ++didClose; }
  std::atomic<int> established{0}, willClose{0}, didClose{0};
};

// Starts each test with a listener on a port the system picks, so tests need not agree on numbers.
// `events` is declared before `listener` and therefore outlives it.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    listener.setDelegate(&events);
    ASSERT_TRUE(listener.startListeningOnPort(0));
  }
  // Detached first, so that closing the listener during destruction no longer reports to `events`.
  void TearDown() override { listener.setDelegate(nullptr); }

  Events events;
  VLNSocketConnection listener;
};

TEST_F(SocketTest, ListenerTakesASystemPortOnceAndServesBothFamilies) {
  EXPECT_NE(listener.port(), 0);
  EXPECT_EQ(listener.role(), kRoleListener);
  EXPECT_TRUE(VLNSocketConnection::testPortInUse(listener.port()));
  EXPECT_TRUE(listener.localHostNameString().has_value());

  const int fd = listener.socket();
  // A connection takes its role once. The second attempt must fail without touching the socket
  // that is already listening, which the comparison with `fd` checks.
  const auto again = listener.startListeningOnPort(0);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.code(), 36);
  EXPECT_EQ(again.why(), "Role of connection has already been determined");
  EXPECT_EQ(listener.socket(), fd);

  struct Case {
    const char* host;
    const char* peer;
  } cases[] = {{"127.0.0.1", "::ffff:127.0.0.1"}, {"::1", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    VLNSocketConnection client;
    const auto connected = client.connectToHost(c.host, listener.port());
    ASSERT_TRUE(connected) << connected.why();
    auto accepted = test::acceptWithin(listener);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->role(), kRoleServer);
    EXPECT_EQ(accepted->remoteAddressString().value_or(""), c.peer);
    EXPECT_EQ(client.remoteAddressString().value_or(""), c.host);
    EXPECT_EQ(client.role(), kRoleClient);
    for (int d : {listener.socket(), accepted->socket(), client.socket()}) EXPECT_TRUE(closeOnExec(d)) << d;
  }
  // One for each accepted client. The clients have no delegate, so their own connects add nothing.
  EXPECT_EQ(events.established.load(), 2);
}

TEST(DualStack, ListenerAcceptsIPv4EvenWhereIPv6OnlyIsTheDefault) {
  HA_REQUIRE_PRIVATE_NETWORK();
  // The private namespace has its own setting; make IPv6-only the default there.
  FILE* setting = std::fopen("/proc/sys/net/ipv6/bindv6only", "w");
  if (!setting) GTEST_SKIP() << "cannot change the IPv6-only default";
  std::fputs("1", setting);
  std::fclose(setting);
  VLNSocketConnection listener;
  const bool listened = listener.startListeningOnPort(0).ok();
  // The default is put back before the assertion, which could otherwise leave the test with the
  // setting changed. Linux reads it when a socket is created, so the listener made above is not
  // altered by this.
  setting = std::fopen("/proc/sys/net/ipv6/bindv6only", "w");
  std::fputs("0", setting);
  std::fclose(setting);
  ASSERT_TRUE(listened);
  test::ProtocolClient client;
  EXPECT_TRUE(client.connect("127.0.0.1", listener.port()));
  EXPECT_TRUE(test::acceptWithin(listener));
}

TEST_F(SocketTest, PortRangeWithEveryPortTakenFails48WithoutText) {
  VLNSocketConnection second;
  // The range holds a single port, the one the fixture's listener occupies. After the failure the
  // connection has no role.
  const auto listened = second.startListeningOnPortInRange(listener.port(), 1);
  EXPECT_FALSE(listened);
  EXPECT_EQ(listened.code(), 48);
  EXPECT_EQ(listened.why(), "");
  EXPECT_EQ(second.role(), FourCC());
}

TEST_F(SocketTest, AcceptWithoutDescriptorsBacksOffAndKeepsListening) {
  test::ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number, and the limit is one more than the highest
  // number allowed. If dup gives 9, then 0 to 8 are in use, and a limit of 9 leaves nothing for
  // accept.
  const int next = ::dup(0);
  ::close(next);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(next);  // no descriptor left for the accepted socket
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto refused = listener.acceptNewConnection();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // No connection together with an ok status means "nothing accepted this time", not a broken
  // listener, so a caller's accept loop can go on.
  EXPECT_EQ(refused.value, nullptr);
  EXPECT_TRUE(refused.ok());
  EXPECT_TRUE(listener.listening());
  // The client was left in the kernel's queue, so it can still be accepted once descriptors are
  // available again.
  EXPECT_TRUE(test::acceptWithin(listener));
}

TEST_F(SocketTest, PeerCloseEndsTheConnection) {
  test::ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  auto accepted = test::acceptWithin(listener);
  ASSERT_TRUE(accepted);
  accepted->setDelegate(&events);
  client.close();
  char buffer[16];
  // The peer's close arrives as a read of 0 bytes, which is turned into a failure that also closes
  // this side and tells the delegate.
  const auto closed = accepted->readBytes(sizeof buffer, buffer);
  EXPECT_FALSE(closed);
  EXPECT_NE(closed.status.code(), 0);
  EXPECT_EQ(closed.status.why(), "Connection closed by peer (readBytes 0)");
  EXPECT_FALSE(accepted->connected());
  EXPECT_EQ(accepted->socket(), -1);
  EXPECT_EQ(events.didClose.load(), 1);
  // With the socket gone, a further read fails with a different code, 38, instead of reporting the
  // peer's close again.
  EXPECT_EQ(accepted->readBytes(sizeof buffer, buffer).status.code(), 38);
  accepted->setDelegate(nullptr);
}

TEST_F(SocketTest, ClientConnectFailures) {
  struct Case {
    const char* host;
    uint16_t port;
    int code;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 0, 45, "Cannot connect to port 0"},
      {"name.invalid", 1, 39, "Cannot resolve host address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    VLNSocketConnection client;
    // Without retries the failure comes back at once. Neither attempt gets as far as a socket
    // connection, so the role stays unset. The .invalid domain is reserved and does not resolve.
    client.setConnectionRetries(0);
    const auto connected = client.connectToHost(c.host, c.port);
    EXPECT_FALSE(connected);
    EXPECT_EQ(connected.code(), c.code);
    EXPECT_EQ(connected.why(), c.text);
    EXPECT_EQ(client.role(), FourCC());
  }
  // A closed port: refused, with the Darwin number.
  const uint16_t closedPort = listener.port();
  listener.closeConnection();
  VLNSocketConnection client;
  const auto refused = client.connectToHost("127.0.0.1", closedPort);
  EXPECT_FALSE(refused);
  // Linux's own number for a refused connection is 111; callers see 61 on either platform.
  EXPECT_EQ(refused.code(), 61);
  EXPECT_EQ(refused.why(), "Connection attempt failed");
}

// A listener whose accept queue is full drops further connection requests, so a connect to
// it stays in progress until its budget or a stop ends it.
class FullListener : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    listener.setPendingConnectionLimit(0);
    ASSERT_TRUE(listener.startListeningOnPort(0));
    // The results are ignored on purpose. Linux still queues one connection at a backlog of 0, so
    // the first filler may succeed while later ones run out their half second. Nothing accepts
    // them, and as members they keep the queue full for the whole test.
    for (auto& filler : fillers) filler.connect("127.0.0.1", listener.port(), 0.5);
  }
  VLNSocketConnection listener;
  test::ProtocolClient fillers[3];
};

TEST_F(FullListener, ConnectGivesUpWhenItsBudgetIsSpent) {
  VLNSocketConnection client;
  // With no retries, these two seconds are the whole budget. The code is 60, Darwin's number for a
  // time-out, where Linux has 110.
  client.setConnectionTimeout(2);
  client.setConnectionRetries(0);
  const auto connected = client.connectToHost("127.0.0.1", listener.port());
  EXPECT_FALSE(connected);
  EXPECT_EQ(connected.code(), 60);
  EXPECT_EQ(connected.why(), "Connection attempt failed");
  EXPECT_EQ(client.socket(), -1);
}

TEST_F(FullListener, StopConnectEndsAConnectInProgress) {
  VLNSocketConnection client;
  // An hour, so that the budget cannot be what ends the attempt within this test.
  client.setConnectionTimeout(3600);
  // The client is declared before the future, whose destructor waits for the task. Even if an
  // assertion returns early, the client outlives the attempt that uses it.
  auto connecting = std::async(std::launch::async, [&] { return client.connectToHost("127.0.0.1", listener.port()); });
  // Stopped once its SYN is out: the attempt then waits for an answer that the full listener
  // never gives.
  ASSERT_TRUE(test::waitUntil([&] { return client.connectInProgress() && synSentTo(listener.port()); }, 60));
  client.stopConnect();
  // The attempt looks for a stop every second; unstopped, it would wait until the system
  // gives up on the SYN, about two minutes on.
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop was not heard";
  const auto connected = connecting.get();
  EXPECT_FALSE(connected);
  // Only a failure is required; which code a stopped attempt carries is left open.
  EXPECT_NE(connected.code(), 0);
  EXPECT_FALSE(client.connectInProgress());
}

// At a rate of 4000, one read returns at most 1000 bytes although 5000 wait. A quarter of 8 would
// be 2 bytes, yet that read takes all 5000, so so small a rate does not cut reads down.
TEST_F(SocketTest, ThrottleLimitsEachReadToAQuarterOfTheRate) {
  struct Case {
    uint64_t rate;
    ssize_t most;
  } cases[] = {{8, 5000}, {4000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    test::ProtocolClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    auto accepted = test::acceptWithin(listener);
    ASSERT_TRUE(accepted);
    accepted->setThrottleRx(c.rate);
    ASSERT_TRUE(client.sendRaw(Bytes(5000, 1)));
    // Waits until everything has arrived; otherwise a short read could come from slow delivery and
    // not from the throttle.
    ASSERT_TRUE(test::waitUntil([&] { return bytesWaiting(accepted->socket()) == 5000; }, 60));
    char buffer[5000];
    EXPECT_EQ(accepted->readBytes(sizeof buffer, buffer).value, size_t(c.most));
  }
}

// A failure becomes an error of its code's domain with its reason as the text, as it ends
// a session; a success is none.
TEST(SocketErrors, FailuresBecomeErrorsOfTheirCodesDomain) {
  // A positive code belongs to the POSIX domain and a negative one to OSStatus. The percent signs
  // in the second reason must come out unchanged, which shows that the text is not used as a
  // format string.
  struct Case {
    int code;
    const char* why;
    std::string_view domain;
  } cases[] = {{5, "Cannot open file", kPOSIXErrorDomain}, {-50, "100%s %n %@ done", kOSStatusErrorDomain}};
  for (const Case& c : cases) {
    const auto error = SocketStatus::failed(c.code, c.why).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_EQ(error->description(), c.why);
  }
  // A failure without a reason still gives an error, but one without a description.
  EXPECT_FALSE(SocketStatus::failed(60).error()->description().has_value());
  EXPECT_FALSE(SocketStatus().error().has_value());
  VLNSocketConnection c;
  c.abortIO();  // not connected: no effect
  EXPECT_FALSE(c.abortIORequested());
}

TEST(DomainSocket, ListenConnectAndRemoveThePathOnClose) {
  test::TempDir dir;
  const std::string path = (dir / "agent.sock").string();
  VLNSocketConnection listener;
  const auto listened = listener.startListeningOnDomainSocketAtPath(path);
  ASSERT_TRUE(listened) << listened.why();
  EXPECT_TRUE(listener.boundToDomainSocket());
  EXPECT_TRUE(closeOnExec(listener.socket()));
  struct stat parent {};
  ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the parent's mode has to be
  // exactly 0755 after listening.
  EXPECT_EQ(parent.st_mode & 07777, 0755u);

  VLNSocketConnection client;
  ASSERT_TRUE(client.connectToDomainSocketAtPath(path));
  EXPECT_EQ(client.port(), 0);
  auto accepted = test::acceptWithin(listener);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(closeOnExec(accepted->socket()));
  EXPECT_TRUE(closeOnExec(client.socket()));
  EXPECT_EQ(accepted->remotePortNumber(), 0);
  ASSERT_TRUE(client.writeString("ping"));
  // Zero-filled and longer than the four bytes read, so the text is terminated for the string
  // comparison.
  char buffer[8] = {};
  EXPECT_EQ(accepted->readBytes(4, buffer).value, 4u);
  EXPECT_STREQ(buffer, "ping");

  listener.closeConnection();
  // Closing the listener removes the socket's path as well, so the same path can be bound again.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(listener.boundToDomainSocket());
}

TEST(DomainSocket, SafeBindRefusals) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01755), 0);  // a sticky root-owned grandparent, like /tmp
  std::filesystem::create_directory(dir / "open");
  std::filesystem::create_directory(dir / "theirs");
  // Needs the right to change owners; user 1 stands for somebody other than the one running the
  // test.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 1, 1), 0);
  // Each path breaks a different rule: "open" lacks the sticky bit as grandparent of the socket;
  // 120 characters exceed the 108 bytes Linux has for a socket path; "sock" names no directory;
  // "theirs" belongs to user 1, although its own parent passes. The caller gets the same code and
  // text for each, and no socket stays open.
  struct Case {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      {"grandparent not sticky", (dir / "open" / "sub" / "s").string(), 22},
      {"path too long", (dir / std::string(120, 'x')).string(), 22},
      {"no parent", "sock", 22},
      {"parent owned by another user", (dir / "theirs" / "s").string(), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VLNSocketConnection listener;
    const auto listened = listener.startListeningOnDomainSocketAtPath(c.path);
    EXPECT_FALSE(listened);
    EXPECT_EQ(listened.code(), c.code);
    EXPECT_EQ(listened.why(), "Cannot bind domain socket");
    EXPECT_EQ(listener.socket(), -1);
  }
}

// A security layer that passes bytes through unchanged and counts what it carries.
class CountingSecurity : public VLNSocketConnectionSecurityDelegateProtocol {
 public:
  // Shared by a layer and its copies. The listener's layer is copied for an accepted connection,
  // so this is how a test sees what that copy carried.
  struct Counts {
    std::atomic<int64_t> read{0}, written{0};
  };
  CountingSecurity(std::shared_ptr<Counts> counts, bool startSucceeds)
      : counts_(std::move(counts)), startSucceeds_(startSucceeds) {}

  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> copy() const override {
    // The copy keeps the same counters and the same outcome, so a layer set to refuse on the
    // listener also refuses on the accepted connection.
    return std::make_shared<CountingSecurity>(counts_, startSucceeds_);
  }
  bool secureSessionIsValid() const override { return true; }
  SocketStatus startSecureSessionOnConnection(VLNSocketConnection*) override {
    return startSucceeds_ ? SocketStatus() : SocketStatus::failed(80, "handshake refused");
  }
  void endSecureSessionOnConnection(VLNSocketConnection*) override {}
  void setSessionConnection(VLNSocketConnection*) override {}
  ssize_t readBytes(size_t n, void* buffer, VLNSocketConnection* c) override {
    ssize_t k = ::recv(c->socket(), buffer, n, 0);
    if (k > 0) counts_->read += k;
    // recv answers 0 when the peer has closed, but from a security layer 0 reads as "no data yet"
    // and would be retried. The end of the stream therefore has to become -1.
    return k == 0 ? -1 : k;
  }
  // This layer holds back no bytes of its own, so readiness depends on the socket alone.
  bool dataAvailableOnConnection(VLNSocketConnection*) override { return false; }
  ssize_t writeBytes(size_t n, const void* buffer, VLNSocketConnection* c) override {
    // Without MSG_NOSIGNAL, a write to a closed peer would raise SIGPIPE and end the test program
    // instead of returning an error.
    ssize_t k = ::send(c->socket(), buffer, n, MSG_NOSIGNAL);
    if (k > 0) counts_->written += k;
    return k;
  }

 private:
  std::shared_ptr<Counts> counts_;
  bool startSucceeds_;
};

TEST_F(SocketTest, SecurityLayerCarriesEveryReadAndWrite) {
  auto counts = std::make_shared<CountingSecurity::Counts>();
  listener.setSecurityDelegate(std::make_shared<CountingSecurity>(counts, true));
  test::ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  auto accepted = test::acceptWithin(listener);
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted->securityDelegate(), listener.securityDelegate());  // a copy of its own
  ASSERT_TRUE(accepted->writeString("hello"));
  ASSERT_TRUE(client.sendRaw(Bytes{1, 2, 3}));
  char buffer[3];
  ASSERT_TRUE(accepted->testReadDataAvailableWithTimeout(10));
  EXPECT_EQ(accepted->readBytes(3, buffer).value, 3u);
  // "hello" is 5 bytes out, and 3 came in. Bytes that went around the layer would be missing from
  // these counts.
  EXPECT_EQ(counts->written.load(), 5);
  EXPECT_EQ(counts->read.load(), 3);
}

// A file's bytes handed to the socket by the kernel (sendfile, or a send from a mapping of
// the file): exactly the range asked for; a file that ends first fails the write and ends
// the connection (the peer was told more bytes would come); a secure session leaves the
// bytes to the caller.
TEST_F(SocketTest, FileRangesGoOutWholeOrEndTheConnection) {
  using Send = VLNSocketConnection::FileSend;
  using Sender = SocketResult<Send> (VLNSocketConnection::*)(int, uint64_t, size_t);
  // Member pointers let one loop put both ways of sending through the same checks.
  const std::pair<const char*, Sender> senders[] = {{"sendfile", &VLNSocketConnection::sendFileRange},
                                                    {"mapping", &VLNSocketConnection::sendMappedFileRange}};
  test::TempDir dir;
  const std::string path = (dir / "file").string();
  Bytes file(300000);
  // i * 7 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512. Byte 0 is 0
  // and byte 512 is 1, so data taken from a neighbouring block is noticed.
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7 + (i >> 9));
  {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(out.get(), file.data(), file.size()), ssize_t(file.size()));
  }
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const auto& [name, send] : senders) {
    SCOPED_TRACE(name);
    test::ProtocolClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    auto accepted = test::acceptWithin(listener);
    ASSERT_TRUE(accepted);
    // Starts as NotUsable, so the check for Sent passes only if the call really set it.
    SocketResult<Send> sent{Send::NotUsable, {}};
    // Sent from a second thread because 200,000 bytes may not fit into the socket buffers; the
    // call can then block until the client reads.
    std::thread sender([&] { sent = ((*accepted).*send)(in.get(), 1000, 200000); });
    auto got = client.readRaw(200000);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(sent.value, Send::Sent);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == Bytes(file.begin() + 1000, file.begin() + 201000));

    // The range would end at 310,000 in a file of 300,000 bytes.
    EXPECT_EQ(((*accepted).*send)(in.get(), 290000, 20000).status.code(), kDarwinEIO) << "10,000 bytes short";
    EXPECT_FALSE(accepted->connected());

    // Set only now, so it applies to the next accepted connection and not to the plain one above.
    listener.setSecurityDelegate(std::make_shared<CountingSecurity>(std::make_shared<CountingSecurity::Counts>(), true));
    test::ProtocolClient secure;
    ASSERT_TRUE(secure.connect("127.0.0.1", listener.port()));
    auto layered = test::acceptWithin(listener);
    ASSERT_TRUE(layered);
    const auto notSent = ((*layered).*send)(in.get(), 0, 1000);
    // NotUsable comes with an ok status: it is no failure, and the caller is expected to send the
    // bytes through ordinary writes.
    EXPECT_TRUE(notSent);
    EXPECT_EQ(notSent.value, Send::NotUsable);
    // Removed again so that the next sender's first connection starts without a security layer.
    listener.setSecurityDelegate(nullptr);
  }
}

TEST_F(SocketTest, FailedSecurityStartRefusesTheConnection) {
  listener.setSecurityDelegate(std::make_shared<CountingSecurity>(std::make_shared<CountingSecurity::Counts>(), false));
  test::ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  SocketResult<std::shared_ptr<VLNSocketConnection>> accepted;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        accepted = listener.acceptNewConnection();
        // An ok status without a connection only means that the client has not arrived yet, so the
        // wait ends on a failure or a connection, whichever comes first.
        return !accepted.ok() || accepted.value;
      },
      10));
  EXPECT_EQ(accepted.value, nullptr);
  EXPECT_EQ(accepted.status.code(), 80);
  EXPECT_EQ(accepted.status.why(), "handshake refused");
  // The refused socket is closed, so the client is not left hanging, and the delegate does not
  // hear of a connection.
  EXPECT_TRUE(client.peerClosed());
  EXPECT_EQ(events.established.load(), 0);
}

TEST_F(SocketTest, ReclaimInBothDirectionsAtOnceDoesNotDeadlock) {
  test::ProtocolClient c1, c2;
  ASSERT_TRUE(c1.connect("127.0.0.1", listener.port()));
  auto a = test::acceptWithin(listener);
  ASSERT_TRUE(c2.connect("127.0.0.1", listener.port()));
  auto b = test::acceptWithin(listener);
  ASSERT_TRUE(a && b);
  // The two threads name the same pair in opposite order. If each call locked its own connection
  // and then the other, one thread could hold `a` and wait for `b` while the other did the
  // reverse. Many rounds make such an overlap likely, and a deadlock would show as a join that
  // does not return.
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) a->assimilateConnection(*b);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) b->assimilateConnection(*a);
  });
  t1.join();
  t2.join();
  // Taking over a connection that has lost its socket closes one's own, so at most one
  // socket survives; what matters is that both threads finished.
  EXPECT_LE((a->socket() >= 0) + (b->socket() >= 0), 1);
}

TEST_F(SocketTest, ReclaimTakesOverSocketAndCounts) {
  test::ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  auto old = test::acceptWithin(listener);
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->writeString("abc"));
  VLNSocketConnection fresh;
  fresh.assimilateConnection(*old);
  EXPECT_EQ(old->socket(), -1);
  EXPECT_FALSE(old->connected());
  EXPECT_TRUE(fresh.connected());
  // The three bytes were sent by `old`; the count moves over together with the socket.
  EXPECT_EQ(fresh.totalTransmittedDataCount(), 3);
  ASSERT_TRUE(fresh.writeString("de"));
  // The client reads one unbroken stream on the connection it opened, so it does not notice that
  // another object took over between "abc" and "de".
  EXPECT_EQ(client.readRaw(5).value_or(Bytes()), Bytes({'a', 'b', 'c', 'd', 'e'}));
}

}  // namespace
}  // namespace ha
