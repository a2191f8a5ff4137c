// labels: integration parser
// The protocol test client against an echo server built from the datagram connection and
// the payload formats: every request format comes back as the reply format the request's
// flags select.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <thread>

#include "base/general_codec.h"

#include "net/datagram_connection.h"
#include "net/payload_formats.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"

namespace ha {
namespace {

// Registering during static initialization puts the environment in place before the tests run;
// GoogleTest takes ownership of the pointer.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

// Client and server must use the same seed, or enciphered arguments cannot be read on the other
// side.
constexpr std::string_view kSeed = "round trip seed";

// Answers every request with its own decoded arguments until the connection ends.
void echo(VLNDatagramConnection& connection, const VLBGeneralCipher& cipher) {
  connection.setSentCreatorCode(kServerCreatorCode);
  connection.setSentTypeCode(kReplyTypeCode);
  Bytes in;
  while (connection.readDatagramIntoData(in)) {
    // The connection's read limit is passed on to the decoder, so that a small compressed payload
    // cannot unpack to any size it declares.
    const DecodedPayload request =
        decodePayload(connection.receivedDataFormat(), in, &cipher, connection.maxDatagramReadDataSize());
    // Arguments that cannot be decoded become a null value, so the client gets a reply in the null
    // format and the session goes on. The request's enciphering and flags choose the form of the
    // reply.
    const EncodedReply reply = encodeReplyPayload(request.value.value_or(Value()), request.enciphered,
                                                  serializationModeForFlags(connection.receivedFlags()),
                                                  compressionModeForFlags(connection.receivedFlags()), &cipher);
    // Must be set before each write, because the format of the previous reply would otherwise
    // still apply.
    connection.setSentDataFormat(reply.format);
    if (!connection.writeDatagramFromData(reply.payload(), reply.resultCode)) break;
  }
  connection.closeConnection();  // a failed transfer ends the session without a reply
}

// Connects a client to an echo server running on its own thread. That thread uses server and
// serverCipher until it is joined, so neither may be replaced or destroyed before then.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    // Port 0 lets the system pick a free port, which listener.port() then reports.
    ASSERT_TRUE(listener.startListeningOnPort(0));
    ASSERT_TRUE(client.connect("::1", listener.port()));
    server = test::acceptWithin<VLNDatagramConnection>(listener);
    ASSERT_TRUE(server);
    thread = std::thread([this] { echo(*server, serverCipher); });
  }
  void TearDown() override {
    // Closing the client ends the server's read loop; joining first would wait forever. The
    // joinable check covers a SetUp that stopped before the thread was started.
    client.close();
    if (thread.joinable()) thread.join();
  }

  VLBGeneralCipher serverCipher{kSeed};
  VLNDatagramConnection listener;
  test::ProtocolClient client{kSeed};
  std::shared_ptr<VLNDatagramConnection> server;
  std::thread thread;
};

// Mixes a string, an integer and a nested array with a boolean, so a format that loses a type or a
// level fails the comparison.
Value sampleArguments() {
  Value d = Value::dictionary();
  d.set("0", Value("/Volumes/Data/file.txt"));
  d.set("1", Value(int32_t(42)));
  d.set("2", Value::array({Value("a"), Value::boolean(true)}));
  return d;
}

TEST_F(RoundTrip, EveryPlainAndEncipheredFormatComesBackAsTheFlagsSelect) {
  const Value args = sampleArguments();
  const Value raw = Value::data(Bytes(300, 0xAB));  // over the zlib threshold, under LZ4's
  Value large = sampleArguments();
  // The 700 repeated characters make the list long enough for LZ4, which the 300 raw bytes are
  // not, and easy to compress.
  large.set("3", Value(std::string(700, 'z')));
  // The mode and compression are what the request asks for; replyFormat is what must come back.
  // Enciphered requests get enciphered replies whatever compression they ask for, and raw data
  // stays raw whatever the mode. Only one case sets flags itself.
  struct Case {
    const char* name;
    FourCC requestFormat;
    Value arguments;
    bool xml;
    SerializationMode mode;
    CompressionMode compression;
    FourCC replyFormat;
    std::optional<uint32_t> flags = std::nullopt;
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
      {"null", kFormatNull, Value(), false, SerializationMode::BinaryPropertyList, CompressionMode::ZLib, kFormatNull},
      {"archive", kFormatArchive, args, false, SerializationMode::Archive, CompressionMode::None, kFormatArchive},
      {"flags 0x2 alone mean an archive", kFormatPropertyList, args, true, SerializationMode::Archive,
       CompressionMode::None, kFormatArchive, 0x2},
      {"enciphered archive asking for LZ4", kFormatArchiveEnciphered, large, false, SerializationMode::Archive,
       CompressionMode::LZ4, kFormatArchiveEnciphered},
      {"zlib archive", kFormatArchiveZLib, large, false, SerializationMode::Archive, CompressionMode::ZLib,
       kFormatArchiveZLib},
      {"LZ4 archive", kFormatArchiveLZ4, args, false, SerializationMode::Archive, CompressionMode::None,
       kFormatArchive},
      {"zlib list", kFormatPropertyListZLib, large, false, SerializationMode::BinaryPropertyList, CompressionMode::ZLib,
       kFormatPropertyListZLib},
      {"LZ4 list", kFormatPropertyListLZ4, large, false, SerializationMode::XMLPropertyList, CompressionMode::LZ4,
       kFormatPropertyListLZ4},
      {"zlib raw", kFormatRawZLib, raw, false, SerializationMode::Archive, CompressionMode::ZLib, kFormatRawZLib},
      {"LZ4 raw", kFormatRawLZ4, raw, false, SerializationMode::Archive, CompressionMode::LZ4, kFormatRaw},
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
    request.flags = c.flags;
    // All cases share one connection, so a format left over from the previous reply would show up
    // as a mismatch here.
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
  // The echo thread must have ended before server and thread are assigned again: it still uses the
  // old connection, and assigning to a joinable std::thread terminates the program.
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
  // TearDown closes only client, so this session is ended here to let the echo thread finish
  // before it is joined.
  stranger.close();
}

// A zlib codec block that says, truthfully, that it inflates to 1 GiB of zeros.
Bytes gigabyteZLibBlock() {
  constexpr uint32_t kGiB = 1u << 30;
  // A real small block supplies a valid codec header; its payload is then cut off, and only the
  // declared length is changed.
  Bytes block = *VLBGeneralCodec().compressZLibSelfContainedData(Bytes(16, 0));
  block.resize(VLBGeneralCodec::kHeaderSize);
  // The inflated length sits in bytes 4 to 7, low byte first: 1 GiB is 0x40000000 and is written
  // as 00 00 00 40.
  for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(kGiB >> (8 * i));
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  // One MiB of zeros is fed in 1024 times, so building the block never needs the full GiB in
  // memory.
  const Bytes zeros(1 << 20, 0);
  uint8_t out[1 << 16];
  for (uint32_t done = 0; done < kGiB; done += uint32_t(zeros.size())) {
    zs.next_in = const_cast<uint8_t*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    const int flush = done + zeros.size() >= kGiB ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer may mean that more is waiting, so deflate is called again
    // until it leaves room. With Z_FINISH on the last chunk this also writes the end of the
    // stream.
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      block.insert(block.end(), out, out + (sizeof out - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return block;
}

// On Linux ru_maxrss is in KiB and is the highest value so far for the whole process. It never
// falls, so a difference shows only growth beyond the earlier peak.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(RoundTrip, CompressedRequestDeclaringAGigabyteIsRefusedWithoutTheMemory) {
  test::ProtocolRequest request;
  request.dataFormat = kFormatArchiveZLib;
  request.replyMode = SerializationMode::Archive;
  const Bytes block = gigabyteZLibBlock();
  Bytes bytes = *client.encodeRequest(request);
  bytes.insert(bytes.end(), block.begin(), block.end());
  // Bytes 12 to 15 hold the total size including the 64-byte header, low byte first, and must be
  // updated for the appended block. A block of 1000 bytes would give 1064, written as 28 04 00 00.
  for (int i = 0; i < 4; ++i) bytes[12 + i] = uint8_t((64 + block.size()) >> (8 * i));

  // Taken after the block and the request are built, so their memory is not counted against the
  // server.
  const long before = peakResidentKiB();
  ASSERT_TRUE(client.sendRaw(bytes));
  auto reply = client.readReply(60);
  const long after = peakResidentKiB();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.dataFormat, kFormatNull);  // no arguments came out of it
  // The limit is 16 MiB. The server runs in this same process, so inflating the declared GiB would
  // exceed it by far.
  EXPECT_LT(after - before, 16 * 1024);
}

TEST_F(RoundTrip, MalformedHeaderEndsTheSessionWithoutAReply) {
  test::ProtocolRequest request;
  request.dataFormat = kFormatRaw;
  request.arguments = Value::data(Bytes(10, 1));
  Bytes bytes = *client.encodeRequest(request);
  // The rest of the request is valid, so the size of 63 instead of 64 is the only reason for the
  // server to end its read loop and close.
  bytes[4] = 63;  // header size
  ASSERT_TRUE(client.sendRaw(bytes));
  EXPECT_TRUE(client.peerClosed());
}

}  // namespace
}  // namespace ha
