// labels: integration concurrency
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/tls_channel.h"
#include "loopback_socket.h"
#include "tls_test_identity.h"

namespace {

using ha::TlsChannel;
using ha::TlsSettings;
using ha::test::Descriptor;
using ha::test::LoopbackListener;

const ha::test::TlsIdentity& clientIdentity() {
  static const ha::test::TlsIdentity id = ha::test::makeTlsIdentity("client.test");
  return id;
}

struct Both {
  TlsChannel::Opened server;
  TlsChannel::Opened client;
};

// Runs both sides of a handshake over loopback, the server on its own thread.
Both handshake(int serverStrength, int clientStrength, bool clientPresentsCertificate) {
  LoopbackListener listener;
  Descriptor client(listener.connect());
  Descriptor server(listener.accept());
  TlsSettings serverSide;
  serverSide.methodIndex = 3;
  serverSide.verificationStrength = serverStrength;
  serverSide.certificate = ha::test::serverIdentity().certificate;
  serverSide.privateKey = ha::test::serverIdentity().key;
  TlsSettings clientSide;
  clientSide.methodIndex = 3;
  clientSide.verificationStrength = clientStrength;
  if (clientPresentsCertificate) {
    clientSide.certificate = clientIdentity().certificate;
    clientSide.privateKey = clientIdentity().key;
  }
  auto serverRun = std::async(std::launch::async, [&] { return TlsChannel::open(serverSide, server.fd, true, 10); });
  Both both;
  both.client = TlsChannel::open(clientSide, client.fd, false, 10);
  // A refused handshake leaves the other side waiting for the rest: closing ends it.
  if (!both.client.channel) ::shutdown(client.fd, SHUT_RDWR);
  both.server = serverRun.get();
  if (both.client.channel) {
    // In TLS 1.3 the server judges the client's certificate after the client has finished:
    // the client sees the verdict on its first read.
    char byte;
    std::optional<ha::Error> error;
    if (both.server.channel) {
      EXPECT_EQ(both.server.channel->write("x", 1, error), 1) << "the server's byte was not sent";
    }
    both.client.channel->read(&byte, 1, error);
  }
  return both;
}

TEST(TlsVerificationTest, StrengthOneAcceptsSelfSignedCertificatesAndCollectsTheirFields) {
  ASSERT_TRUE(ha::test::serverIdentity().certificate && clientIdentity().certificate);
  Both both = handshake(1, 1, true);
  ASSERT_TRUE(both.client.channel);
  ASSERT_TRUE(both.server.channel);
  EXPECT_EQ(both.client.verifyStatus, 0) << "self-signed at depth 0 is accepted";
  auto server = both.client.channel->peerCertificate();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->commonName, "agent.test");
  EXPECT_EQ(server->organizationUnit, "HalvoAgent");
  EXPECT_EQ(server->issuerOrganization, "Test Maker");
  EXPECT_EQ(server->country, "");
  auto client = both.server.channel->peerCertificate();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->commonName, "client.test");
  EXPECT_EQ(both.server.verifyStatus, 0);
}

TEST(TlsVerificationTest, ServerVerifyingThePeerAcceptsAClientWithoutCertificate) {
  Both both = handshake(1, 0, false);
  ASSERT_TRUE(both.server.channel);
  ASSERT_TRUE(both.client.channel);
  EXPECT_FALSE(both.server.channel->peerCertificate());
}

// The library's standard rules refuse a self-signed certificate: 13 with the library's
// text for the verification result.
TEST(TlsVerificationTest, StandardRulesRefuseSelfSignedCertificates) {
  Both clientRefuses = handshake(0, 2, false);
  EXPECT_FALSE(clientRefuses.client.channel);
  ASSERT_TRUE(clientRefuses.client.error);
  EXPECT_EQ(clientRefuses.client.error->code(), 13);
  EXPECT_EQ(clientRefuses.client.error->description(), "self-signed certificate");
  EXPECT_FALSE(clientRefuses.server.channel);

  Both serverRefuses = handshake(2, 0, true);
  EXPECT_FALSE(serverRefuses.server.channel);
  ASSERT_TRUE(serverRefuses.server.error);
  EXPECT_EQ(serverRefuses.server.error->code(), 13);
}

}  // namespace
