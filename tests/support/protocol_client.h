#pragma once
// A client of the agent's wire protocol for tests: plain blocking TCP (no code shared with
// the server's socket layer), one request datagram out, one reply datagram in.
//
//   ha::test::ProtocolClient client;
//   client.connect("127.0.0.1", port);
//   ha::test::ProtocolRequest request;
//   request.command = ha::FourCC("PING").value;
//   auto reply = client.call(request);   // header checked, payload decoded
//
// Malformed input goes out through sendRaw; readRaw and peerClosed observe the answer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/general_cipher.h"
#include "base/value.h"
#include "net/datagram_header.h"

namespace ha::test {

struct ProtocolRequest {
  uint32_t command = 0;             // auxData: a FourCC's value or a file-command number
  FourCC dataFormat = kFormatNull;  // format of the arguments' payload
  Value arguments;                  // null: no payload
  bool xmlPropertyList = false;     // property-list arguments in XML rather than binary
  SerializationMode replyMode = SerializationMode::BinaryPropertyList;
  CompressionMode replyCompression = CompressionMode::None;
  std::optional<uint32_t> flags;          // exact header flags, in place of the two above
  std::optional<uint32_t> transactionID;  // default: the client's own counter, from 1
  FourCC creatorCode = kClientCreatorCode;
  FourCC typeCode = kRequestTypeCode;
};

struct ProtocolReply {
  DatagramHeader header;
  std::array<uint8_t, kDatagramHeaderSize> headerBytes{};
  Bytes payload;
  // The payload decoded by its format; nothing for "null" or an undecodable payload.
  std::optional<Value> value;
};

class ProtocolClient {
 public:
  ProtocolClient() = default;
  // Enciphered formats ("…X") use the payload cipher derived from this seed.
  explicit ProtocolClient(std::string_view cipherSeed);
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  bool connect(const std::string& host, uint16_t port, double timeoutSeconds = 10);
  // From this local address (a loopback alias such as 127.0.0.7: all of 127.0.0.0/8 is local).
  bool connectFrom(const std::string& source, const std::string& host, uint16_t port, double timeoutSeconds = 10);
  void close();
  // Closes with a reset, as a connection lost on the way ends, rather than in order.
  void breakOff();
  bool isConnected() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  void setCipherSeed(std::string_view seed);

  // The request datagram; false when the arguments do not fit the format or sending failed.
  bool send(const ProtocolRequest& request);
  // Exactly these bytes.
  bool sendRaw(std::span<const uint8_t> bytes);
  // The bytes a request would be sent as (header and payload), for tests that split them.
  std::optional<Bytes> encodeRequest(const ProtocolRequest& request);

  // One reply datagram; nothing when none arrived intact within the time.
  std::optional<ProtocolReply> readReply(double timeoutSeconds = 10);
  // The same with the payload left undecoded (value empty), for timing the transfer apart.
  std::optional<ProtocolReply> readUndecodedReply(double timeoutSeconds = 10);
  // The same into `reply`, whose payload storage is reused: a client that reads large replies
  // one after another then does not touch fresh memory for each. False when none arrived.
  bool readUndecodedReply(ProtocolReply& reply, double timeoutSeconds = 10);
  // The payload of a reply read undecoded, decoded by its format as readReply does.
  std::optional<Value> decodeReply(const ProtocolReply& reply) const;
  std::optional<ProtocolReply> call(const ProtocolRequest& request, double timeoutSeconds = 10);
  // Exactly `count` bytes, or nothing.
  std::optional<Bytes> readRaw(size_t count, double timeoutSeconds = 10);
  // True when the agent closed the connection within the time (unread data is skipped).
  bool peerClosed(double timeoutSeconds = 10);
  // True when the agent closed the connection within the time before any byte arrived.
  bool closedWithoutReply(double timeoutSeconds = 15);

  // "" when a reply header is well formed (size 64, "QXSV"/"RESP", length matching the
  // payload, zero checksums and reserved bytes), else what is wrong.
  static std::string checkReplyHeader(const ProtocolReply& reply);

 private:
  bool readRawInto(uint8_t* out, size_t count, double timeoutSeconds);

  int fd_ = -1;
  uint32_t nextTransactionID_ = 1;
  std::optional<VLBGeneralCipher> cipher_;
};

}  // namespace ha::test
