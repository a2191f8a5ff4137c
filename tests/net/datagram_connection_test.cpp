// labels: integration parser concurrency
// Reading and writing datagrams on an accepted connection, driven over loopback by the
// protocol test client: header checks, payload limits, stall and time-out rules, aborts,
// bytes sent ahead of time.
#include <gtest/gtest.h>

#include "support/largest_allocation.h"
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <mutex>
#include <thread>

#include "base/kept_memory.h"
#include "net/datagram_connection.h"
#include "net/payload_formats.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/thread_wait.h"


namespace ha {
namespace {

const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

Bytes headerWith(uint32_t headerSize, uint32_t totalLength, uint32_t transactionID = 9) {
  DatagramHeader h;
  h.headerSize = headerSize;
  h.totalLength = totalLength;
  h.creatorCode = kClientCreatorCode;
  h.typeCode = kRequestTypeCode;
  h.transactionID = transactionID;
  h.dataFormat = kFormatRaw;
  const auto bytes = h.encode();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes datagram(size_t payloadSize, uint8_t fill, uint32_t transactionID = 9) {
  Bytes out = headerWith(64, uint32_t(64 + payloadSize), transactionID);
  out.insert(out.end(), payloadSize, fill);
  return out;
}

class DatagramLink : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    open();
  }

  // A fresh listener, client and accepted connection.
  void open() {
    server.reset();
    client.close();
    listener.closeConnection();
    const auto listened = listener.startListeningOnPort(0);
    ASSERT_TRUE(listened) << listened.code();
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    server = test::acceptWithin<VLNDatagramConnection>(listener);
    ASSERT_TRUE(server);
  }

  // Reads one datagram on another thread, so the test can feed it meanwhile.
  std::future<SocketStatus> readInBackground(Bytes& into) {
    reader = 0;
    return std::async(std::launch::async, [this, &into] {
      reader = ::gettid();
      return server->readDatagramIntoData(into);
    });
  }
  // True once the reading thread waits for data (in recv or poll), within `seconds`: from
  // then on the read is in progress, however slowly the machine started it.
  bool readerWaits(double seconds) {
    return test::threadWaitsIn(reader, {SYS_recvfrom, SYS_read, SYS_poll, SYS_ppoll}, seconds);
  }
  std::atomic<pid_t> reader{0};

  VLNDatagramConnection listener;
  test::ProtocolClient client;
  std::shared_ptr<VLNDatagramConnection> server;
};

TEST_F(DatagramLink, HeaderRejections) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t maxRead;
    bool checksums;
    int code;
    const char* text;
  } cases[] = {
      {"header size 63", headerWith(63, 64), 0x400000, false, 84, "Datagram header appears corrupt [2]."},
      {"total 63 wraps", headerWith(64, 63), 0x400000, false, 84, "Datagram header appears corrupt [3]."},
      {"total 0 wraps", headerWith(64, 0), 0x400000, false, 84, "Datagram header appears corrupt [3]."},
      // Only the header is sent: the refusal must not wait for the payload.
      {"1,001 over 1,000", headerWith(64, 64 + 1001), 1000, false, 84, "Datagram header appears corrupt [3]."},
      {"total below header size, signed", headerWith(64, 0x80000000u), 0xFFFFFFFFu, false, 84,
       "Datagram header appears corrupt [4]."},
      {"header checksum",
       [] {
         Bytes b = headerWith(64, 64);
         b[0] = 1;
         return b;
       }(),
       0x400000, true, 22, "Datagram header appears corrupt [1]."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    server->setTransmissionTimeout(30);
    server->setMaxDatagramReadDataSize(c.maxRead);
    server->setUseChecksumsInHeader(c.checksums);
    ASSERT_TRUE(client.sendRaw(c.bytes));
    Bytes data = {1, 2, 3};
    const auto read = server->readDatagramIntoData(data);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.code(), c.code);
    EXPECT_EQ(read.why(), c.text);
    EXPECT_TRUE(data.empty());
  }
}

TEST_F(DatagramLink, PayloadAtTheReadLimitPasses) {
  server->setMaxDatagramReadDataSize(1000);
  ASSERT_TRUE(client.sendRaw(datagram(1000, 0x5A)));
  Bytes data;
  const auto read = server->readDatagramIntoData(data);
  ASSERT_TRUE(read) << read.why();
  EXPECT_EQ(data, Bytes(1000, 0x5A));
  EXPECT_EQ(server->receivedDataSize(), 1000u);
  EXPECT_EQ(server->receivedDataFormat(), kFormatRaw);
}

// Payloads read in steps into their own buffer, and beyond that size in pieces put
// together at the end, arrive byte for byte.
TEST_F(DatagramLink, LargePayloadsArriveIntactWhicheverWayTheyAreRead) {
  server->setMaxDatagramReadDataSize(128u << 20);
  // In a buffer of its own grown as bytes arrive, in pieces, and over an earlier payload's
  // recycled buffer (full of other bytes).
  struct Case {
    size_t size;
    bool overRecycled;
  };
  for (const Case c : {Case{(size_t(3) << 20) + 5, false}, Case{(size_t(64) << 20) + 1, false},
                       Case{(size_t(3) << 20) + 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.size << (c.overRecycled ? " over a recycled buffer" : ""));
    ha::releaseKeptMemory();
    const uint8_t* recycled = nullptr;
    if (c.overRecycled) {
      Bytes earlier(size_t(4) << 20, 0xFF);
      recycled = earlier.data();
      ha::keepBuffer(std::move(earlier));
    }
    Bytes sent = headerWith(64, uint32_t(64 + c.size));
    sent.reserve(sent.size() + c.size);
    for (size_t i = 0; i < c.size; ++i) sent.push_back(uint8_t(i * 131 + (i >> 16)));
    Bytes data;
    auto reading = readInBackground(data);
    ASSERT_TRUE(client.sendRaw(sent));
    const auto read = reading.get();
    ASSERT_TRUE(read) << read.why();
    ASSERT_EQ(data.size(), c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin() + 64));
    if (recycled) {
      EXPECT_EQ(data.data(), recycled);
    }
  }
}

TEST_F(DatagramLink, BackToBackDatagramsAreBothReadIntact) {
  // Small ones arrive in one read; a large second one continues past the first read.
  for (size_t second : {size_t(10), size_t(200000)}) {
    SCOPED_TRACE(second);
    Bytes both = datagram(100, 0x11, 1);
    const Bytes next = datagram(second, 0x22, 2);
    both.insert(both.end(), next.begin(), next.end());
    ASSERT_TRUE(client.sendRaw(both));
    Bytes data;
    ASSERT_TRUE(server->readDatagramIntoData(data));
    EXPECT_EQ(data, Bytes(100, 0x11));
    EXPECT_EQ(server->receivedTransactionID(), 1u);
    EXPECT_GT(server->bufferedInputByteCount(), 0u);
    EXPECT_TRUE(server->testReadDataAvailableWithTimeout(0));
    ASSERT_TRUE(server->readDatagramIntoData(data));
    EXPECT_EQ(data, Bytes(second, 0x22));
    EXPECT_EQ(server->receivedTransactionID(), 2u);
    EXPECT_EQ(server->bufferedInputByteCount(), 0u);
  }
}

TEST_F(DatagramLink, RepliesCountTheirOwnTransactionIDs) {
  server->setSentCreatorCode(kServerCreatorCode);
  server->setSentTypeCode(kReplyTypeCode);
  server->setSentDataFormat(kFormatNull);
  for (uint32_t expected : {1u, 2u, 3u}) {
    ASSERT_TRUE(client.sendRaw(datagram(0, 0, 77)));
    Bytes data;
    ASSERT_TRUE(server->readDatagramIntoData(data));
    EXPECT_EQ(server->receivedTransactionID(), 77u);
    ASSERT_TRUE(server->writeDatagramFromData(nullptr));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.transactionID, expected);
    EXPECT_EQ(test::ProtocolClient::checkReplyHeader(*reply), "");
  }
}

std::mutex gWritesMutex;
std::vector<size_t> gWrites;
std::vector<size_t> gHeldBack;
const VLNSocketConnection* gWatched = nullptr;

void recordWrite(const VLNSocketConnection* connection, size_t bytes, bool moreFollows) {
  std::lock_guard<std::mutex> g(gWritesMutex);
  if (connection != gWatched) return;
  gWrites.push_back(bytes);
  if (moreFollows) gHeldBack.push_back(bytes);
}

// The sizes of the socket writes `connection` asks for while this lives, and of those held
// back to go out with the next one.
struct WatchedWrites {
  explicit WatchedWrites(const VLNSocketConnection* connection) {
    gWatched = connection;
    setSocketWriteObserver(recordWrite);
  }
  ~WatchedWrites() { setSocketWriteObserver(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> g(gWritesMutex);
    gWrites.clear();
    gHeldBack.clear();
  }
  std::vector<size_t> sizes() const {
    std::lock_guard<std::mutex> g(gWritesMutex);
    return gWrites;
  }
  std::vector<size_t> heldBack() const {
    std::lock_guard<std::mutex> g(gWritesMutex);
    return gHeldBack;
  }
};

TEST_F(DatagramLink, SmallPayloadsShareTheHeaderWriteLargeOnesFollowIt) {
  // A header written alone is held back to leave in one segment with the payload's start.
  struct Case {
    size_t payload;
    std::vector<size_t> writes, heldBack;
  } cases[] = {{32767, {32767 + 64}, {}}, {40000, {64, 40000}, {64}}, {0, {64}, {}}};
  WatchedWrites writes(server.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    writes.clear();
    const Bytes payload(c.payload, 0x33);
    ASSERT_TRUE(server->writeDatagramFromData(payload));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, payload);
    EXPECT_EQ(writes.sizes(), c.writes);
    EXPECT_EQ(writes.heldBack(), c.heldBack);
  }
}

TEST_F(DatagramLink, PayloadsMadeOnDemandAreMadeAndWrittenAPartAtATime) {
  auto byteAt = [](size_t i) { return uint8_t(i * 131 + (i >> 16)); };
  constexpr size_t kFirst = VLNDatagramConnection::kFirstMadePayloadPart;
  constexpr size_t kLargest = VLNDatagramConnection::kLargestMadePayloadPart;
  // A large payload follows its header in parts that grow up to the largest (a full socket
  // may take one in several writes) and is never held whole; a small one is made whole to
  // share the header's write.
  struct Case {
    size_t payload;
    size_t firstWrite, largestWrite;
    bool heldWhole;
    std::vector<size_t> heldBack;
  } cases[] = {{kFirst + kLargest + 5, 64, kLargest, false, {64}}, {1000, 1064, 1064, true, {}}};
  WatchedWrites writes(server.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    writes.clear();
    const Value made = Value::dataMadeOnDemand(c.payload, [&](uint8_t* at, size_t offset, size_t count) {
      for (size_t i = 0; i < count; ++i) at[i] = byteAt(offset + i);
    });
    auto writing = std::async(std::launch::async, [&] { return server->writeDatagramFromValue(made); });
    auto reply = client.readReply();
    ASSERT_TRUE(writing.get());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), c.payload);
    for (size_t i = 0; i < c.payload; ++i) ASSERT_EQ(reply->payload[i], byteAt(i)) << i;
    EXPECT_EQ(made.dataIsMadeOnDemand(), !c.heldWhole);
    const std::vector<size_t> sizes = writes.sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), c.firstWrite);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), c.largestWrite);
    EXPECT_EQ(writes.heldBack(), c.heldBack);
  }
}

TEST_F(DatagramLink, OversizedReplyGoesOutEmptyWithCode40) {
  server->setMaxDatagramWriteDataSize(1000);
  server->setSentDataFormat(kFormatPropertyListZLib);
  ASSERT_TRUE(server->writeDatagramFromData(Bytes(1001, 1)));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 40);
  EXPECT_EQ(reply->header.totalLength, 64u);
  EXPECT_EQ(reply->header.dataFormat, kFormatPropertyListZLib);
  ASSERT_TRUE(server->writeDatagramFromData(Bytes(1000, 1)));
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.size(), 1000u);
}

TEST_F(DatagramLink, TricklingHeaderStallsAndStillSucceeds) {
  server->setStallThreshold(0.2);
  server->setTransmissionTimeout(60);
  const Bytes whole = datagram(5, 0x44);
  ASSERT_TRUE(client.sendRaw(std::span(whole).first(10)));
  Bytes data;
  auto reading = readInBackground(data);
  for (int i = 0; i < 600 && !server->stalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server->stalled());
  ASSERT_TRUE(client.sendRaw(std::span(whole).subspan(10)));
  const auto read = reading.get();
  EXPECT_TRUE(read) << read.why();
  EXPECT_EQ(data, Bytes(5, 0x44));
}

TEST_F(DatagramLink, SilencePastTheTimeoutFailsWith60) {
  struct Case {
    Bytes sent;
    const char* text;
  } cases[] = {
      {Bytes(), "Timeout waiting for initial data"},
      {[] {
         Bytes b = headerWith(64, 64 + 100);
         b.insert(b.end(), 10, 0);
         return b;
       }(),
       "Timeout while reading datagram"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    open();
    server->setStallThreshold(0.1);
    server->setTransmissionTimeout(1.5);
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.sendRaw(c.sent));
    }
    Bytes data;
    const auto read = server->readDatagramIntoData(data);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.code(), 60);
    EXPECT_EQ(read.why(), c.text);
  }
}

// A header announcing a large payload commits memory only for the bytes that arrive, and
// a datagram that keeps trickling in fails at the read's deadline.
TEST_F(DatagramLink, AnAnnouncedPayloadCommitsOnlyWhatArrivesUntilTheDeadline) {
  server->setMaxDatagramReadDataSize(384u << 20);
  server->setStallThreshold(60);
  server->setTransmissionTimeout(60);
  server->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  Bytes sent = headerWith(64, 64 + (384u << 20));
  sent.insert(sent.end(), 100, 0x55);
  ASSERT_TRUE(client.sendRaw(sent));
  gLargestAllocation = 0;
  Bytes data;
  auto reading = readInBackground(data);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const uint8_t byte = 0x55;
    while (!done.load() && ::send(client.descriptor(), &byte, 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  const auto read = reading.get();
  done = true;
  trickle.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(read.code(), 60);
  EXPECT_LT(gLargestAllocation.load(), size_t(1) << 20);
}

TEST_F(DatagramLink, AbortFromAnotherThreadFreesABlockedRead) {
  Bytes data;
  auto reading = readInBackground(data);
  ASSERT_TRUE(readerWaits(60));
  server->abortIO();
  // Generous guard against a hang; the receive time-out bounds the wait to about 1 s.
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto read = reading.get();
  EXPECT_FALSE(read);
  EXPECT_EQ(read.code(), 53);
  EXPECT_FALSE(server->connected());
  EXPECT_TRUE(client.peerClosed());
}

TEST_F(DatagramLink, ReclaimInterruptsARead) {
  server->setTransmissionTimeout(3600);  // only the reclaim can end this read in time
  Bytes stale;
  auto reading = readInBackground(stale);
  ASSERT_TRUE(readerWaits(60));
  test::ProtocolClient newcomer;
  ASSERT_TRUE(newcomer.connect("127.0.0.1", listener.port()));
  auto fresh = test::acceptWithin<VLNDatagramConnection>(listener);
  ASSERT_TRUE(fresh);
  server->assimilateConnection(*fresh);
  EXPECT_FALSE(reading.get());
  ASSERT_TRUE(newcomer.sendRaw(datagram(3, 9)));
  Bytes data;
  const auto read = server->readDatagramIntoData(data);
  ASSERT_TRUE(read) << read.why();
  EXPECT_EQ(data, Bytes(3, 9));
}

TEST_F(DatagramLink, ReadinessWorksForDescriptorsAbove1500) {
  // Fill the table so the next accepted socket gets a number above 1,500.
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0 && fd <= 1500; fd = ::dup(0)) fillers.push_back(fd);
  if (!fillers.empty() && fillers.back() < 1500) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "descriptor limit below 1,500";
  }
  test::ProtocolClient second;
  ASSERT_TRUE(second.connect("127.0.0.1", listener.port()));
  auto high = test::acceptWithin<VLNDatagramConnection>(listener);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(high);
  EXPECT_GT(high->socket(), 1500);
  EXPECT_FALSE(high->testReadDataAvailableWithTimeout(0.05));
  ASSERT_TRUE(second.sendRaw(datagram(3, 7)));
  EXPECT_TRUE(high->testReadDataAvailableWithTimeout(10));
  Bytes data;
  EXPECT_TRUE(high->readDatagramIntoData(data));
}

// A security layer that is never started: only its attachment matters here.
class InertSecurity : public VLNSocketConnectionSecurityDelegateProtocol {
 public:
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> copy() const override {
    return std::make_shared<InertSecurity>();
  }
  bool secureSessionIsValid() const override { return false; }
  SocketStatus startSecureSessionOnConnection(VLNSocketConnection*) override { return {}; }
  void endSecureSessionOnConnection(VLNSocketConnection*) override {}
  void setSessionConnection(VLNSocketConnection*) override {}
  ssize_t readBytes(size_t, void*, VLNSocketConnection*) override { return 0; }
  bool dataAvailableOnConnection(VLNSocketConnection*) override { return false; }
  ssize_t writeBytes(size_t, const void*, VLNSocketConnection*) override { return 0; }
};

TEST_F(DatagramLink, PlainBytesLeftWhenTheSecurityLayerAttachesEndTheConnection) {
  Bytes both = datagram(4, 1);
  const Bytes injected = datagram(4, 2);
  both.insert(both.end(), injected.begin(), injected.end());
  ASSERT_TRUE(client.sendRaw(both));
  Bytes data;
  ASSERT_TRUE(server->readDatagramIntoData(data));
  server->setSecurityDelegate(std::make_shared<InertSecurity>());
  EXPECT_FALSE(server->connected());
  EXPECT_EQ(server->securityDelegate(), nullptr);
  EXPECT_EQ(server->readDatagramIntoData(data).code(), kDarwinENOTSOCK);
  EXPECT_TRUE(client.peerClosed());
}

TEST_F(DatagramLink, KeptBytesMoveWithTheConnectionOnReclaim) {
  Bytes both = datagram(4, 1);
  const Bytes next = datagram(6, 2, 5);
  both.insert(both.end(), next.begin(), next.end());
  ASSERT_TRUE(client.sendRaw(both));
  Bytes data;
  ASSERT_TRUE(server->readDatagramIntoData(data));

  VLNDatagramConnection reclaimer;
  reclaimer.assimilateConnection(*server);
  EXPECT_EQ(server->socket(), -1);
  EXPECT_EQ(server->bufferedInputByteCount(), 0u);
  EXPECT_TRUE(reclaimer.connected());
  EXPECT_EQ(reclaimer.role(), kRoleServer);
  ASSERT_TRUE(reclaimer.readDatagramIntoData(data));
  EXPECT_EQ(data, Bytes(6, 2));
  EXPECT_EQ(reclaimer.receivedTransactionID(), 5u);
}

// A large binary property list's data object (a write's data) is read into a buffer of its
// own, which the decoded value keeps; every other payload, and a list whose first bytes only
// look like such an object, decodes to the same value as it did whole.
TEST_F(DatagramLink, LargeDataObjectsOfPropertyListsAreReadApartAndKeptByTheValue) {
  Bytes data((3 << 20) + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + (i >> 9));
  // Small data holding what looks like the marker of a 2 MiB data object, ahead of the real one.
  const Bytes lookalike = {0x4F, 0x12, 0x00, 0x20, 0x00, 0x00, 1, 2, 3};
  const Value list = Value::dictionary(
      {{"0", Value::integer(3, NumType::LongLong)}, {"4", Value(data)}, {"1", Value(lookalike)}});
  struct Case {
    const char* what;
    Value arguments;
    bool xml;
    size_t firstPart;  // sent alone first, when not 0
    bool apart;
  } cases[] = {
      {"a list holding data", Value::dictionary({{"0", Value::integer(3, NumType::LongLong)}, {"4", Value(data)}}), false,
       0, true},
      {"the data alone, its first bytes on their own", Value(data), false, 70, true},
      {"a lookalike before the data", list, false, 0, false},
      {"an XML list", list, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProtocolRequest request;
    request.dataFormat = kFormatPropertyList;
    request.arguments = c.arguments;
    request.xmlPropertyList = c.xml;
    const auto bytes = client.encodeRequest(request);
    ASSERT_TRUE(bytes);
    const std::span<const uint8_t> sent(bytes->data() + kDatagramHeaderSize, bytes->size() - kDatagramHeaderSize);
    if (c.arguments == list && !c.xml) {
      // The guess goes wrong here, so the list must be put back together and read whole.
      const auto guess = findLargeDataObject(sent, sent.size());
      ASSERT_TRUE(guess);
      EXPECT_NE(guess->offset, size_t(std::search(sent.begin(), sent.end(), data.begin(), data.begin() + 64) - sent.begin()));
    }
    server->setMaxDatagramReadDataSize(8 << 20);
    ReceivedPayload payload;
    auto reading = std::async(std::launch::async, [&] { return server->readDatagramIntoPayload(payload); });
    const size_t first = c.firstPart ? c.firstPart : bytes->size();
    ASSERT_TRUE(client.sendRaw(std::span<const uint8_t>(bytes->data(), first)));
    if (first < bytes->size()) {
      ASSERT_TRUE(client.sendRaw(std::span<const uint8_t>(bytes->data() + first, bytes->size() - first)));
    }
    const auto read = reading.get();
    ASSERT_TRUE(read) << read.why();
    EXPECT_EQ(payload.size(), bytes->size() - kDatagramHeaderSize);
    const bool split = payload.split();
    const uint8_t* apartBytes = split ? payload.data.dataValue().data() : nullptr;
    auto decoded = decodePayload(kFormatPropertyList, std::move(payload), nullptr, 8 << 20);
    ASSERT_TRUE(decoded.value);
    EXPECT_EQ(*decoded.value, c.arguments);
    EXPECT_EQ(split, c.apart || !c.xml) << "only binary lists are read apart";
    if (!c.apart) continue;
    ASSERT_TRUE(split);
    const Value& got = decoded.value->isData() ? *decoded.value : *decoded.value->find("4");
    EXPECT_EQ(got.dataValue().data(), apartBytes) << "the data was copied after it was read";
  }
}

TEST_F(DatagramLink, PropertyListCutOffInsideItsLargeDataObjectIsNotRead) {
  test::ProtocolRequest request;
  request.dataFormat = kFormatPropertyList;
  request.arguments = Value(Bytes(4 << 20, 0x3C));
  const auto bytes = client.encodeRequest(request);
  ASSERT_TRUE(bytes);
  server->setMaxDatagramReadDataSize(8 << 20);
  ASSERT_TRUE(client.sendRaw(std::span<const uint8_t>(bytes->data(), bytes->size() / 2)));
  ASSERT_EQ(::shutdown(client.descriptor(), SHUT_WR), 0);
  ReceivedPayload payload;
  const auto read = server->readDatagramIntoPayload(payload);
  EXPECT_FALSE(read);
  EXPECT_NE(read.code(), 0);
  EXPECT_FALSE(payload.split());
  EXPECT_EQ(payload.size(), 0u);
}

}  // namespace
}  // namespace ha
