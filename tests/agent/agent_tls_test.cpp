// labels: integration
// The TLS upgrade of a session: which methods a client may ask for, the key and certificate
// made for one upgrade, the handshake after the clear-text reply (Python's ssl on the
// client side), and a silent peer that must not hold up anybody else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "agent/preferences.h"
#include "agent/session_tls.h"
#include "agent_session_fixture.h"
#include "base/errors.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "tls_upgrade_server.h"

namespace {

using ha::FourCC;
using ha::Value;
using ha::test::agentRequest;
using ha::test::ProtocolClient;
using ha::test::RunningAgent;
using ha::test::TlsRelay;

const FourCC kStartTLS("sSSL");
const FourCC kInquiry("SINQ");
const FourCC kTickle("TIKL");

ha::Bytes encoded(const ha::test::ProtocolRequest& request) {
  ProtocolClient encoder;
  return encoder.encodeRequest(request).value_or(ha::Bytes{});
}

std::vector<ha::Bytes> upgradeRequest(int method) { return {encoded(agentRequest(kStartTLS, Value(int32_t(method))))}; }

// Files under the root that hold a private key or are named like PEM files.
std::vector<std::string> keyFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file()) continue;
    const std::string path = it->path().string();
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (it->path().extension() == ".pem" || text.find("PRIVATE KEY") != std::string::npos) found.push_back(path);
  }
  return found;
}

// --- The rules

TEST(SessionTls, MethodsAllowedBySettings) {
  struct Case {
    int method;
    bool backwardsCompatible;
    bool allowed;
  };
  const Case cases[] = {
      {1, true, false},  {2, true, false}, {4, true, false}, {5, true, false},  // no such protocol here
      {3, true, true},   {6, true, true},  {3, false, true}, {6, false, true},  {2, false, false},
      {4, false, false}, {0, true, false}, {7, true, false}, {7, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ha::isSessionTlsMethodAllowed(c.method, c.backwardsCompatible), c.allowed)
        << "method " << c.method << " backwards-compatible " << c.backwardsCompatible;
  }
}

TEST(SessionTls, EachUpgradeGetsItsOwnStrongCertificateInMemory) {
  ha::SessionTlsRequest request;
  request.methodIndex = 6;
  request.strength = 1024;
  request.serialNumber = 42;
  request.commonName = "agent.example";
  auto delegate = ha::makeSessionTlsDelegate(request);
  ASSERT_TRUE(delegate);
  auto certificate = delegate->certificate();
  ASSERT_TRUE(certificate);
  EXPECT_EQ(delegate->privateKey(), certificate->privateKey());
  EXPECT_FALSE(delegate->certificateFile());
  EXPECT_FALSE(delegate->privateKeyFile());
  EXPECT_TRUE(delegate->serverDictatesCiphers());
  EXPECT_EQ(delegate->cipherList().value_or(""), "-ALL:AES128:!NULL");

  const std::string pem = certificate->pemString().value_or("");
  auto fields = ha::test::inspectCertificate(ha::Bytes(pem.begin(), pem.end()));
  EXPECT_EQ(fields["key_type"], "RSA");
  EXPECT_GE(std::stoi(fields["key_bits"]), 2048);
  EXPECT_EQ(fields["signature_hash"], "sha256");
  EXPECT_EQ(fields["version"], "v3");
  EXPECT_EQ(fields["serial"], "42");
  EXPECT_EQ(std::stol(fields["not_after"]) - std::stol(fields["not_before"]), 367L * 86400);
  EXPECT_EQ(fields["subject.organizationalUnitName"], "HalvoAgent");
  EXPECT_EQ(fields["subject.commonName"], "agent.example");

  // A second upgrade never reuses the key.
  auto other = ha::makeSessionTlsDelegate(request);
  ASSERT_TRUE(other);
  EXPECT_NE(other->certificate()->pemString(), certificate->pemString());
}

TEST(SessionTls, NoDelegateForAMethodWithoutProtocolOrAKeyThatCannotBeMade) {
  ha::SessionTlsRequest request;
  request.methodIndex = 4;
  EXPECT_FALSE(ha::makeSessionTlsDelegate(request));
  request.methodIndex = 3;
  request.strength = VLNPKey::kMaximumBits + 1;
  EXPECT_FALSE(ha::makeSessionTlsDelegate(request));
}

// A peer that asks for TLS and then says nothing fails the handshake after the connection
// timeout, and another client is served while it waits.
TEST(SessionTls, SilentPeerTimesOutWhileAnotherClientIsServed) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::TlsUpgradeServer h(1.0);
  ASSERT_TRUE(h.start());
  ProtocolClient silent;
  ASSERT_TRUE(silent.connect("127.0.0.1", h.port()));
  auto reply = silent.call(agentRequest(kStartTLS, Value(int32_t(3))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 0);

  ProtocolClient other;
  ASSERT_TRUE(other.connect("127.0.0.1", h.port()));
  auto echo = other.call(agentRequest(FourCC("ECHO"), Value("meanwhile")));
  ASSERT_TRUE(echo && echo->value);
  EXPECT_EQ(echo->value->stringValue(), "meanwhile");

  EXPECT_TRUE(silent.peerClosed(20));
  ASSERT_TRUE(ha::test::waitUntil([&] { return h.delegate.handshakeFailure().has_value(); }, 20));
  EXPECT_EQ(h.delegate.handshakeFailure()->first, 60);
  EXPECT_EQ(h.delegate.handshakeFailure()->second, "Timeout during SSL handshake");
}

// --- The agent

struct UpgradeCase {
  int method;
  const char* version;
};

void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << "method " << c.method; }

class AgentTlsUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(AgentTlsUpgrade, BeforeLoginTheSessionGoesOnOverTLS) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  TlsRelay relay(agent.port(), upgradeRequest(GetParam().method));
  auto clear = relay.clearReplyHeader();
  ASSERT_TRUE(clear) << agent.log();
  EXPECT_EQ(clear->errCode, 0);
  EXPECT_EQ(clear->totalLength, ha::kDatagramHeaderSize);
  EXPECT_EQ(relay.handshakeOutcome(), GetParam().version);

  auto der = ha::dataFromHexString(relay.field("cert").value_or(""));
  ASSERT_TRUE(der);
  auto cert = ha::test::inspectCertificate(*der);
  EXPECT_GE(std::stoi(cert["key_bits"]), 2048);
  EXPECT_EQ(cert["signature_hash"], "sha256");
  EXPECT_EQ(cert["serial"], "1");  // the first session of this agent
  EXPECT_EQ(std::stol(cert["not_after"]) - std::stol(cert["not_before"]), 367L * 86400);

  ProtocolClient client;
  ASSERT_TRUE(relay.connect(client));
  auto inquiry = client.call(agentRequest(kInquiry));
  ASSERT_TRUE(inquiry && inquiry->value) << agent.log();
  EXPECT_TRUE(inquiry->value->find("sessID"));

  auto again = client.call(agentRequest(kStartTLS, Value(int32_t(3))));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.errCode, ha::kUnknownRequestErr);

  // Two requests in one write (one TLS record): the second waits decrypted inside the
  // session and must still count as a request ready to read.
  ha::Bytes both = encoded(agentRequest(kInquiry));
  ha::Bytes second = encoded(agentRequest(kTickle));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.sendRaw(both));
  auto first = client.readReply();
  auto next = client.readReply();
  ASSERT_TRUE(first && next) << agent.log();
  EXPECT_EQ(first->header.auxData, 0u);
  EXPECT_TRUE(first->value && first->value->isDictionary());
  EXPECT_TRUE(next->value && next->value->isDate());
  client.close();

  EXPECT_EQ(keyFilesUnder(agent.root.root().path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Methods, AgentTlsUpgrade,
                         ::testing::Values(UpgradeCase{3, "TLSv1.3"}, UpgradeCase{6, "TLSv1.2"}),
                         [](const auto& info) { return "Method" + std::to_string(info.param.method); });

TEST(AgentTls, RetiredAndUnknownMethodsAreRefusedBeforeAnyHandshake) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
  for (int method : {1, 2, 4, 5, 0, 9}) {
    auto reply = client.call(agentRequest(kStartTLS, Value(int32_t(method))));
    ASSERT_TRUE(reply) << "method " << method << "\n" << agent.log();
    EXPECT_EQ(reply->header.errCode, ha::kParamErr) << "method " << method;
  }
  // Still plain text: the session goes on in clear.
  auto inquiry = client.call(agentRequest(kInquiry));
  ASSERT_TRUE(inquiry && inquiry->value);
  EXPECT_TRUE(inquiry->value->find("sessID"));
}

// A key the agent cannot make is refused up front: never a handshake without a certificate.
TEST(AgentTls, AKeyThatCannotBeMadeIsRefusedBeforeAnyHandshake) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start({{ha::prefkey::kEncryptionStrength, Value(int32_t(VLNPKey::kMaximumBits + 1))}}))
      << agent.log();
  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
  auto reply = client.call(agentRequest(kStartTLS, Value(int32_t(3))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, ha::kParamErr);
  auto inquiry = client.call(agentRequest(kInquiry));
  ASSERT_TRUE(inquiry && inquiry->value);
}

TEST(AgentTls, WithoutBackwardsCompatibilityOnlyTheCurrentMethodsAreAllowed) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start({{ha::prefkey::kBackwardsCompatibleSecurity, Value::boolean(false)}})) << agent.log();
  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
  auto reply = client.call(agentRequest(kStartTLS, Value(int32_t(2))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, ha::kParamErr);
  client.close();
  TlsRelay relay(agent.port(), upgradeRequest(6));
  auto clear = relay.clearReplyHeader();
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->errCode, 0);
  EXPECT_EQ(relay.handshakeOutcome(), "TLSv1.2");
  EXPECT_NE(relay.field("cipher").value_or("").find("AES128"), std::string::npos) << *relay.field("cipher");
}

// Starts the agent, upgrades a connection to TLS 1.3 through the relay and logs `client` in
// on the relay's plain side.
void logInInsideTls(RunningAgent& agent, std::optional<TlsRelay>& relay, ProtocolClient& client) {
  ASSERT_TRUE(agent.start()) << agent.log();
  relay.emplace(agent.port(), upgradeRequest(3));
  EXPECT_EQ(relay->handshakeOutcome(), "TLSv1.3");
  ASSERT_TRUE(relay->connect(client));
  ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
}

// The login digests never travel in clear: the client upgrades first and logs in over TLS.
TEST(AgentTls, LoginTravelsInsideTls) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  std::optional<TlsRelay> relay;
  ProtocolClient client;
  ASSERT_NO_FATAL_FAILURE(logInInsideTls(agent, relay, client));
  auto id = client.call(agentRequest(FourCC("adpT")));
  ASSERT_TRUE(id && id->value);
  EXPECT_TRUE(id->value->isString());
}

TEST(AgentTls, UpgradeAfterLogin) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  auto requests = upgradeRequest(6);
  requests.insert(requests.begin(), encoded(agentRequest(FourCC("LOGN"), ha::test::TestLogin::arguments())));
  TlsRelay relay(agent.port(), requests);
  auto clear = relay.clearReplyHeader();
  ASSERT_TRUE(clear) << agent.log();
  EXPECT_EQ(clear->errCode, 0);
  EXPECT_EQ(relay.handshakeOutcome(), "TLSv1.2");
  ProtocolClient client;
  ASSERT_TRUE(relay.connect(client));
  auto id = client.call(agentRequest(FourCC("adpT")));
  ASSERT_TRUE(id && id->value) << agent.log();
  EXPECT_TRUE(id->value->isString());
}

// A write of megabytes inside TLS: its data, read apart from the rest of the request as it
// leaves the secure channel, lands in the file exactly, and none of it past the count.
TEST(AgentTls, LargeWriteInsideTlsStoresItsData) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  std::optional<TlsRelay> relay;
  ProtocolClient client;
  ASSERT_NO_FATAL_FAILURE(logInInsideTls(agent, relay, client));
  ha::test::TempDir dir;
  const std::string path = (dir / "written").string();
  std::ofstream(path).close();
  auto opened = client.call(agentRequest(
      FourCC(13212u), Value::dictionary({{"0", Value(path)}, {"1", Value("data")}, {"2", Value(int32_t(3))}})));
  ASSERT_TRUE(opened && opened->value) << agent.log();
  ha::Bytes data((3 << 20) + 99);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 17 + (i >> 12));
  const int64_t count = int64_t(data.size()) - 500;
  auto written = client.call(agentRequest(
      FourCC(13218u), Value::dictionary({{"0", *opened->value},
                                         {"1", Value::integer(0, ha::NumType::LongLong)},
                                         {"2", Value::integer(1, ha::NumType::Short)},
                                         {"3", Value::integer(count, ha::NumType::LongLong)},
                                         {"4", Value(data)}})));
  ASSERT_TRUE(written) << agent.log();
  EXPECT_EQ(written->header.errCode, 0);
  ASSERT_TRUE(client.call(agentRequest(FourCC(13219u), *opened->value)));
  std::ifstream in(path, std::ios::binary);
  const ha::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == ha::Bytes(data.begin(), data.begin() + count)) << got.size() << " bytes";
}

// A client that asks for TLS and then stays silent keeps only its own command thread:
// another client upgrades and is served while the first one's handshake still waits.
TEST(AgentTls, SilentPeerDoesNotHoldUpOtherSessions) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ProtocolClient silent;
  ASSERT_TRUE(silent.connect("127.0.0.1", agent.port()));
  auto reply = silent.call(agentRequest(kStartTLS, Value(int32_t(3))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 0);

  TlsRelay relay(agent.port(), upgradeRequest(3));
  EXPECT_EQ(relay.handshakeOutcome(), "TLSv1.3");
  ProtocolClient client;
  ASSERT_TRUE(relay.connect(client));
  auto inquiry = client.call(agentRequest(kInquiry));
  ASSERT_TRUE(inquiry && inquiry->value) << agent.log();
  EXPECT_TRUE(silent.isConnected());
}

}  // namespace
