// labels: integration
#include "net/tls_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/x509.h>

#include "net/tls_policy.h"
#include "support/temp_dir.h"
#include "loopback_socket.h"
#include "tls_peer.h"
#include "tls_test_identity.h"

namespace {

using ha::TlsChannel;
using ha::TlsSettings;
using ha::test::Descriptor;
using ha::test::LoopbackListener;
using ha::test::TlsPeer;

TlsSettings serverSettings(int method) {
  TlsSettings s;
  s.methodIndex = method;
  s.serverDictatesCiphers = true;
  s.cipherList = ha::tlsCipherListForStrength(false, method, 1024);
  s.certificate = ha::test::serverIdentity().certificate;
  s.privateKey = ha::test::serverIdentity().key;
  return s;
}

std::string derHex(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string hex;
  for (int i = 0; i < length; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[der[i] >> 4];
    hex += digits[der[i] & 15];
  }
  OPENSSL_free(der);
  return hex;
}

// Reads exactly `count` bytes through the channel, waiting on the socket only when the
// session holds nothing decrypted.
std::string readExactly(TlsChannel& channel, int fd, size_t count) {
  std::string out;
  while (out.size() < count) {
    if (channel.pendingBytes() == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
    }
    char buf[256];
    std::optional<ha::Error> error;
    ssize_t k = channel.read(buf, std::min(sizeof buf, count - out.size()), error);
    if (k < 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

// Python's ssl completes the handshake with the version each method allows, sees our
// certificate and talks over the session; every index outside 1, 2, 4, 5 lands on TLS 1.2
// or newer.
TEST(TlsChannelTest, PythonClientNegotiatesTheVersionOfEachMethod) {
  ASSERT_TRUE(ha::test::serverIdentity().certificate);
  struct Case {
    int method;
    const char* version;
  } cases[] = {{3, "TLSv1.3"}, {6, "TLSv1.2"}, {0, "TLSv1.3"}, {7, "TLSv1.3"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.method);
    LoopbackListener listener;
    TlsPeer peer({"client", listener.portText(), "--send", "68656c6c6f", "--expect", "5"});
    Descriptor fd(listener.accept());
    ASSERT_GE(fd.fd, 0);
    auto opened = TlsChannel::open(serverSettings(c.method), fd.fd, true, 20);
    ASSERT_TRUE(opened.channel) << (opened.error ? opened.error->description().value_or("") : "");
    EXPECT_EQ(opened.channel->protocolVersion(), c.version);
    EXPECT_NE(opened.channel->cipherDescription().find(c.version), std::string::npos)
        << opened.channel->cipherDescription();
    EXPECT_EQ(::fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0) << "the socket's own flags come back";
    EXPECT_FALSE(opened.channel->peerCertificate()) << "the client sent none";

    const std::string request = readExactly(*opened.channel, fd.fd, 5);
    EXPECT_EQ(request, "hello");
    std::optional<ha::Error> error;
    EXPECT_EQ(opened.channel->write(request.data(), request.size(), error), 5);

    auto f = ha::test::peerFields(peer.finish());
    EXPECT_EQ(f["version"], c.version);
    EXPECT_EQ(f["cert"], derHex(ha::test::serverIdentity().certificate->directRef()));
    EXPECT_EQ(f["received"], "68656c6c6f");

    // The peer has gone: the session ends with a failure, never with a silent 0.
    char byte;
    EXPECT_EQ(opened.channel->read(&byte, 1, error), -1);
    EXPECT_TRUE(error);
  }
}

// Two requests in one TLS record: after the first is read the second sits decrypted in
// the session, where a poll of the socket cannot see it.
TEST(TlsChannelTest, TwoRequestsInOneRecordAreBothSeen) {
  LoopbackListener listener;
  const std::string both =
      "6669727374212121"
      "7365636f6e642121";  // "first!!!" "second!!"
  TlsPeer peer({"client", listener.portText(), "--send", both, "--expect", "4"});
  Descriptor fd(listener.accept());
  ASSERT_GE(fd.fd, 0);
  auto opened = TlsChannel::open(serverSettings(3), fd.fd, true, 20);
  ASSERT_TRUE(opened.channel);
  EXPECT_EQ(readExactly(*opened.channel, fd.fd, 8), "first!!!");
  EXPECT_EQ(opened.channel->pendingBytes(), 8);
  pollfd p{fd.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing left on the socket itself";
  char second[8];
  std::optional<ha::Error> error;
  EXPECT_EQ(opened.channel->read(second, sizeof second, error), 8);
  EXPECT_EQ(std::string(second, 8), "second!!");
  EXPECT_EQ(opened.channel->pendingBytes(), 0);
  EXPECT_EQ(opened.channel->write("done", 4, error), 4);
  EXPECT_EQ(ha::test::peerFields(peer.finish())["received"], "646f6e65");
}

// SSL 2.0, SSL 3.0, TLS 1.0 and TLS 1.1 are refused before a single byte goes out.
TEST(TlsChannelTest, ObsoleteMethodsAreRefusedBeforeAnyHandshake) {
  for (int method : {1, 2, 4, 5}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(ha::isTlsMethodSupported(method));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Descriptor ours(pair[0]), theirs(pair[1]);
    auto opened = TlsChannel::open(serverSettings(method), ours.fd, true, 20);
    EXPECT_FALSE(opened.channel);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error->code(), -50);
    EXPECT_EQ(opened.error->domain(), ha::kOSStatusErrorDomain);
    EXPECT_EQ(opened.error->description(), "Invalid SSL method.");
    char byte;
    EXPECT_EQ(::recv(theirs.fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

TEST(TlsChannelTest, SilentPeerTimesOut) {
  LoopbackListener listener;
  Descriptor client(listener.connect());
  Descriptor fd(listener.accept());
  ASSERT_GE(fd.fd, 0);
  auto opened = TlsChannel::open(serverSettings(3), fd.fd, true, 1.0);
  EXPECT_FALSE(opened.channel);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->code(), 60);
  EXPECT_EQ(opened.error->description(), "Timeout during SSL handshake");
  EXPECT_EQ(::fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(TlsChannelTest, CertificateAndKeyFromPemFiles) {
  ha::test::TempDir dir;
  const auto& id = ha::test::serverIdentity();
  ASSERT_TRUE(id.certificate->writeToFileAtPath(dir / "crt.pem"));
  ASSERT_TRUE(id.key->writeToFileAtPath(dir / "key.pem"));
  TlsSettings s;
  s.methodIndex = 6;
  s.certificateFile = (dir / "crt.pem").string();
  s.privateKeyFile = (dir / "key.pem").string();

  LoopbackListener listener;
  TlsPeer peer({"client", listener.portText()});
  Descriptor fd(listener.accept());
  auto opened = TlsChannel::open(s, fd.fd, true, 20);
  EXPECT_TRUE(opened.channel);
  opened.channel.reset();
  auto f = ha::test::peerFields(peer.finish());
  EXPECT_EQ(f["version"], "TLSv1.2");
  EXPECT_EQ(f["cert"], derHex(id.certificate->directRef()));

  // A missing file answers its system error before anything goes out.
  s.privateKeyFile = (dir / "absent.pem").string();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Descriptor a(pair[0]), b(pair[1]);
  opened = TlsChannel::open(s, a.fd, true, 20);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->code(), ha::kDarwinENOENT);
}

TEST(TlsChannelTest, KeyThatDoesNotMatchTheCertificateIsRefused) {
  auto otherKey = VLNPKey::initWithStrength(2048);
  ASSERT_TRUE(otherKey);
  TlsSettings s = serverSettings(3);
  s.privateKey = otherKey;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Descriptor a(pair[0]), b(pair[1]);
  auto opened = TlsChannel::open(s, a.fd, true, 20);
  EXPECT_FALSE(opened.channel);
  ASSERT_TRUE(opened.error);
  EXPECT_NE(opened.error->code(), 0);
  EXPECT_EQ(opened.error->description(), "Private key validation failed");
}

}  // namespace
