// labels: integration parser
// The protocol test client against an echo server built from the datagram connection and
// the payload formats: every request format comes back as the reply format the request's
// flags select.
#include <gtest/gtest.h>

#include <thread>

#include "net/datagram_connection.h"
#include "net/payload_formats.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"

namespace ha {
namespace {

const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

constexpr std::string_view kSeed = "round trip seed";

// Answers every request with its own decoded arguments until the connection ends.
void echo(VLNDatagramConnection& connection, const VLBGeneralCipher& cipher) {
  connection.setSentCreatorCode(kServerCreatorCode);
  connection.setSentTypeCode(kReplyTypeCode);
  Bytes in;
  while (connection.readDatagramIntoData(in)) {
    const DecodedPayload request =
        decodePayload(connection.receivedDataFormat(), in, &cipher, connection.maxDatagramReadDataSize());
    const EncodedReply reply = encodeReplyPayload(
        request.value.value_or(Value()), request.enciphered, serializationModeForFlags(connection.receivedFlags()),
        compressionModeForFlags(connection.receivedFlags()), &cipher);
    connection.setSentDataFormat(reply.format);
    connection.setSentErrorCode(reply.resultCode);
    if (!connection.writeDatagramFromData(reply.payload)) break;
  }
  connection.closeConnection();  // a failed transfer ends the session without a reply
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(listener.startListeningOnPort(0));
    ASSERT_TRUE(client.connect("::1", listener.port()));
    server = test::acceptWithin<VLNDatagramConnection>(listener);
    ASSERT_TRUE(server);
    thread = std::thread([this] { echo(*server, serverCipher); });
  }
  void TearDown() override {
    client.close();
    if (thread.joinable()) thread.join();
  }

  VLBGeneralCipher serverCipher{kSeed};
  VLNDatagramConnection listener;
  test::ProtocolClient client{kSeed};
  std::shared_ptr<VLNDatagramConnection> server;
  std::thread thread;
};

Value sampleArguments() {
  Value d = Value::dictionary();
  d.set("0", Value("/Volumes/Data/file.txt"));
  d.set("1", Value(int32_t(42)));
  d.set("2", Value::array({Value("a"), Value::boolean(true)}));
  return d;
}

TEST_F(RoundTrip, EveryPlainAndEncipheredFormatComesBackAsTheFlagsSelect) {
  const Value args = sampleArguments();
  const Value raw = Value::data(Bytes(300, 0xAB));
  struct Case {
    const char* name;
    FourCC requestFormat;
    Value arguments;
    bool xml;
    SerializationMode mode;
    CompressionMode compression;
    FourCC replyFormat;
  } cases[] = {
      {"binary list", kFormatPropertyList, args, false, SerializationMode::BinaryPropertyList, CompressionMode::None,
       kFormatPropertyList},
      {"XML list, XML reply", kFormatPropertyList, args, true, SerializationMode::XMLPropertyList,
       CompressionMode::None, kFormatPropertyList},
      {"enciphered list asking for zlib", kFormatPropertyListEnciphered, args, false,
       SerializationMode::BinaryPropertyList, CompressionMode::ZLib, kFormatPropertyListEnciphered},
      {"raw", kFormatRaw, raw, false, SerializationMode::BinaryPropertyList, CompressionMode::None, kFormatRaw},
      {"enciphered raw", kFormatRawEnciphered, raw, false, SerializationMode::Archive, CompressionMode::LZ4,
       kFormatRawEnciphered},
      {"null", kFormatNull, Value(), false, SerializationMode::BinaryPropertyList, CompressionMode::ZLib,
       kFormatNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProtocolRequest request;
    request.command = FourCC("ECHO").value;
    request.dataFormat = c.requestFormat;
    request.arguments = c.arguments;
    request.xmlPropertyList = c.xml;
    request.replyMode = c.mode;
    request.replyCompression = c.compression;
    auto reply = client.call(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::ProtocolClient::checkReplyHeader(*reply), "");
    EXPECT_EQ(reply->header.dataFormat.str(), c.replyFormat.str());
    EXPECT_EQ(reply->header.errCode, 0);
    if (c.arguments.isNull()) {
      EXPECT_FALSE(reply->value);
    } else {
      ASSERT_TRUE(reply->value);
      EXPECT_TRUE(reply->value->isEqual(c.arguments)) << reply->value->describe();
    }
  }
}

TEST_F(RoundTrip, RequestUnderAnotherSeedArrivesWithoutArguments) {
  test::ProtocolClient stranger{"another seed"};
  client.close();
  thread.join();
  ASSERT_TRUE(stranger.connect("127.0.0.1", listener.port()));
  server = test::acceptWithin<VLNDatagramConnection>(listener);
  ASSERT_TRUE(server);
  thread = std::thread([this] { echo(*server, serverCipher); });

  test::ProtocolRequest request;
  request.dataFormat = kFormatPropertyListEnciphered;
  request.arguments = sampleArguments();
  auto reply = stranger.call(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.dataFormat, kFormatNull);
  stranger.close();
}

TEST_F(RoundTrip, MalformedHeaderEndsTheSessionWithoutAReply) {
  test::ProtocolRequest request;
  request.dataFormat = kFormatRaw;
  request.arguments = Value::data(Bytes(10, 1));
  Bytes bytes = *client.encodeRequest(request);
  bytes[4] = 63;  // header size
  ASSERT_TRUE(client.sendRaw(bytes));
  EXPECT_TRUE(client.peerClosed());
}

}  // namespace
}  // namespace ha
