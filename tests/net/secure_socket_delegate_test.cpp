// labels: integration concurrency
// The TLS delegate on real socket connections: the agent's upgrade sequence against
// Python's ssl, refusals before any handshake, the handshake time-out, pending bytes as
// readiness, the client side's name check, and misuse with the wrong connection.
#include "net/secure_socket_delegate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/loopback_listener.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "tls_peer.h"
#include "tls_test_identity.h"

namespace {

using ha::test::TlsPeer;

const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new ha::test::PrivateNetworkEnvironment);

std::shared_ptr<VLNSecureSocketDelegate> serverDelegate(int method, const ha::test::TlsIdentity& id) {
  auto delegate = VLNSecureSocketDelegate::initWithSSLProtocol(method);
  delegate->setCertificate(id.certificate);
  delegate->setPrivateKey(id.key);
  delegate->setServerDictatesCiphers(true);
  delegate->setCipherList(ha::tlsCipherListForStrength(false, method, 1024));
  return delegate;
}

// A raw client socket connected to the listener's port over IPv4 loopback.
int rawClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SecureDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(ha::test::serverIdentity().certificate);
    ASSERT_TRUE(listener.startListeningOnPort(0));
  }
  std::string port() const { return std::to_string(listener.port()); }

  // Both sides over socket connections: the server side accepts and starts its session on
  // its own thread while the client connects with its delegate.
  struct Pair {
    std::shared_ptr<VLNSocketConnection> server;
    bool serverStarted = false;
    std::unique_ptr<VLNSocketConnection> client = std::make_unique<VLNSocketConnection>();
    ha::SocketStatus clientConnected;
  };
  Pair connectPair(std::shared_ptr<VLNSecureSocketDelegate> serverSide,
                   std::shared_ptr<VLNSecureSocketDelegate> clientSide) {
    Pair pair;
    auto serverRun = std::async(std::launch::async, [&] {
      pair.server = ha::test::acceptWithin(listener);
      if (!pair.server) return;
      pair.server->setSecurityDelegate(serverSide);
      pair.serverStarted = serverSide->startSecureSessionOnConnection(pair.server.get()).ok();
    });
    pair.client->setConnectionRetries(0);
    pair.client->setSecurityDelegate(clientSide);
    pair.clientConnected = pair.client->connectToHost("127.0.0.1", listener.port());
    serverRun.get();
    return pair;
  }

  VLNSocketConnection listener;
};

// The upgrade as the agent runs it: a clear reply, then the delegate is attached and the
// server side of the handshake starts. Two requests in one TLS record are both read,
// the second because the session reports its pending bytes as readiness.
TEST_F(SecureDelegateTest, UpgradeAfterAClearReplyThenRequestsOverTls) {
  struct Case {
    int method;
    const char* version;
  } cases[] = {{3, "TLSv1.3"}, {6, "TLSv1.2"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.method);
    TlsPeer peer({"client", port(), "--clear", "4", "--send",
                  "6669727374212121"
                  "7365636f6e642121",
                  "--expect", "4"});
    auto connection = ha::test::acceptWithin(listener);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->writeString("ok\r\n"));

    auto delegate = serverDelegate(c.method, ha::test::serverIdentity());
    connection->setSecurityDelegate(delegate);
    const auto started = delegate->startSecureSessionOnConnection(connection.get());
    ASSERT_TRUE(started) << started.why();
    EXPECT_TRUE(delegate->secureSessionIsValid());
    EXPECT_EQ(delegate->negotiatedProtocolVersion(), c.version);
    EXPECT_NE(connection->auxDetails().value_or("").find(c.version), std::string::npos);
    EXPECT_FALSE(delegate->peerCertifcateExists());
    EXPECT_EQ(delegate->peerCertificateStatus(), 50);

    char first[8], second[8];
    ASSERT_TRUE(connection->testReadDataAvailableWithTimeout(20));
    ASSERT_EQ(connection->readBytes(8, first).value, 8u);
    EXPECT_EQ(std::string(first, 8), "first!!!");
    EXPECT_TRUE(delegate->dataAvailableOnConnection(connection.get()));
    EXPECT_TRUE(connection->testReadDataAvailableWithTimeout(0));
    ASSERT_EQ(connection->readBytes(8, second).value, 8u);
    EXPECT_EQ(std::string(second, 8), "second!!");
    EXPECT_FALSE(delegate->dataAvailableOnConnection(connection.get()));
    ASSERT_TRUE(connection->writeString("done"));

    auto f = ha::test::peerFields(peer.finish());
    EXPECT_EQ(f["clear"], "6f6b0d0a");
    EXPECT_EQ(f["version"], c.version);
    EXPECT_EQ(f["received"], "646f6e65");

    // The peer has gone: the read fails, the connection closes and the session ends.
    char byte;
    connection->testReadDataAvailableWithTimeout(20);
    EXPECT_FALSE(connection->readBytes(1, &byte));
    EXPECT_FALSE(connection->connected());
    EXPECT_FALSE(delegate->secureSessionIsValid());
  }
}

// SSL 2.0, SSL 3.0, TLS 1.0 and TLS 1.1 answer -50 before a single byte goes out.
TEST_F(SecureDelegateTest, ObsoleteMethodsAreRefusedBeforeAnyHandshake) {
  for (int method : {1, 2, 4, 5}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(VLNSecureSocketDelegate::isSSLMethodSupported(method));
    auto delegate = serverDelegate(method, ha::test::serverIdentity());

    const int client = rawClient(listener.port());
    ASSERT_GE(client, 0);
    auto connection = ha::test::acceptWithin(listener);
    ASSERT_TRUE(connection);
    connection->setSecurityDelegate(delegate);
    const auto started = delegate->startSecureSessionOnConnection(connection.get());
    EXPECT_FALSE(started);
    EXPECT_EQ(started.code(), -50);
    EXPECT_EQ(started.why(), "Invalid SSL method.");
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(client);
  }
}

TEST_F(SecureDelegateTest, SilentPeerFailsAfterTheConnectionTimeout) {
  const int client = rawClient(listener.port());
  ASSERT_GE(client, 0);
  auto connection = ha::test::acceptWithin(listener);
  ASSERT_TRUE(connection);
  connection->setConnectionTimeout(1);
  auto delegate = serverDelegate(3, ha::test::serverIdentity());
  connection->setSecurityDelegate(delegate);
  const auto started = delegate->startSecureSessionOnConnection(connection.get());
  EXPECT_FALSE(started);
  EXPECT_EQ(started.code(), 60);
  EXPECT_EQ(started.why(), "Timeout during SSL handshake");
  EXPECT_FALSE(delegate->secureSessionIsValid());
  ::close(client);
}

// Another connection than the session's is refused with EINVAL, and reads and writes
// answer -1 (a failure), never 0 (which would read as "no data yet" and be retried forever).
TEST_F(SecureDelegateTest, WrongConnectionAndMissingSessionFail) {
  VLNSocketConnection stranger;
  auto delegate = serverDelegate(3, ha::test::serverIdentity());
  char byte = 0;
  errno = 0;
  EXPECT_EQ(delegate->readBytes(1, &byte, &stranger), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(delegate->writeBytes(1, &byte, &stranger), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(delegate->dataAvailableOnConnection(&stranger));

  // A connection without a role cannot carry a session.
  const auto started = delegate->startSecureSessionOnConnection(&stranger);
  EXPECT_FALSE(started);
  EXPECT_EQ(started.code(), 38);
  EXPECT_EQ(started.why(), "Invalid role for connection.");

  // The session's own connection after the session ended.
  delegate->setSessionConnection(&stranger);
  errno = 0;
  EXPECT_EQ(delegate->readBytes(1, &byte, &stranger), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Both sides through socket connections: a client with strength 3 verifies by the
// library's rules (the server's certificate is its authority here) and insists that the
// server's common name is the host it connected to.
TEST_F(SecureDelegateTest, ClientChecksTheServerNameAtStrengthThree) {
  static const ha::test::TlsIdentity numeric = ha::test::makeTlsIdentity("127.0.0.1");
  ASSERT_TRUE(numeric.certificate);
  struct Case {
    const ha::test::TlsIdentity* id;
    bool accepted;
  } cases[] = {{&numeric, true}, {&ha::test::serverIdentity(), false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.accepted);
    ha::test::TempDir dir;
    ASSERT_TRUE(c.id->certificate->writeToFileAtPath(dir / "ca.pem"));
    auto clientSide = VLNSecureSocketDelegate::initWithSSLProtocol(3);
    clientSide->setCertificateVerificationStrength(3);
    clientSide->setCertificateAuthorityFile((dir / "ca.pem").string());
    Pair pair = connectPair(serverDelegate(3, *c.id), clientSide);
    EXPECT_EQ(pair.clientConnected.ok(), c.accepted) << pair.clientConnected.why();
    if (c.accepted) {
      EXPECT_EQ(clientSide->peerCerificateCommonName(), "127.0.0.1");
      EXPECT_TRUE(clientSide->peerCertifcateIsValid());
      EXPECT_EQ(clientSide->peerCerificateIssuerName(), "Test Maker");
      EXPECT_EQ(clientSide->peerCerificateCountry(), "");
    } else {
      EXPECT_EQ(pair.clientConnected.code(), 103);
      EXPECT_EQ(pair.clientConnected.why(), "Host name validation failed.");
    }
  }
}

// Readiness is answered without the session's lock: a thread that only asks never waits
// for another thread's read that blocks until the peer speaks (here: until it was asked).
TEST_F(SecureDelegateTest, ReadinessDoesNotWaitForABlockedRead) {
  auto serverSide = serverDelegate(3, ha::test::serverIdentity());
  auto clientSide = VLNSecureSocketDelegate::initWithSSLProtocol(3);
  clientSide->setCertificateVerificationStrength(0);
  Pair pair = connectPair(serverSide, clientSide);
  ASSERT_TRUE(pair.serverStarted && pair.clientConnected);

  char buffer[4] = {};
  ssize_t read = 0;
  std::thread reader([&] { read = ssize_t(pair.server->readBytes(sizeof buffer, buffer).value); });
  EXPECT_FALSE(pair.server->testReadDataAvailableWithTimeout(0));
  EXPECT_FALSE(serverSide->dataAvailableOnConnection(pair.server.get()));
  EXPECT_TRUE(pair.client->writeString("ping"));
  reader.join();
  EXPECT_EQ(read, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

// A copy (each accepted connection copies its listener's delegate) keeps the settings and
// the identity but no session.
TEST_F(SecureDelegateTest, CopyKeepsSettingsButNoSession) {
  auto original = serverDelegate(6, ha::test::serverIdentity());
  original->setCertificateFile("/nonexistent/crt.pem");
  original->setCertificateVerificationStrength(2);
  auto copy = original->copySecureDelegate();
  EXPECT_NE(copy->identifier(), original->identifier());
  EXPECT_EQ(copy->methodIndex(), 6);
  EXPECT_EQ(copy->certificateFile(), "/nonexistent/crt.pem");
  EXPECT_EQ(copy->certificateVerificationStrength(), 2);
  EXPECT_TRUE(copy->serverDictatesCiphers());
  EXPECT_EQ(copy->cipherList(), original->cipherList());
  EXPECT_EQ(copy->certificate(), original->certificate());
  EXPECT_FALSE(copy->secureSessionIsValid());
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> asProtocol = original;
  EXPECT_TRUE(std::dynamic_pointer_cast<VLNSecureSocketDelegate>(asProtocol->copy()));
}

}  // namespace
