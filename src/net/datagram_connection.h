#pragma once
// VLNDatagramConnection: one datagram (64-byte header and its payload) per read or write,
// with the header checks, payload limits and the stall and time-out rules of a transfer.
//
// Bytes that arrive behind the end of a datagram are kept as the start of the next one, so
// a client that sends its next request before the reply loses nothing. Kept bytes count as
// data ready to read, move with the connection when another one assimilates it, and end the
// connection if any are left when a security layer is attached (they would be plain text
// that the peer slipped in before the handshake).
#include <atomic>
#include <chrono>
#include <optional>

#include "base/large_buffers.h"
#include "base/value.h"
#include "net/datagram_header.h"
#include "net/received_payload.h"
#include "net/socket_connection.h"

class VLNDatagramConnection;
class VLNCommandServerConnection;

// Every method optional.
class VLNDatagramConnectionDelegateProtocol : public virtual VLNSocketConnectionDelegateProtocol {
 public:
  // Before the header is built: a payload returned here replaces the one given.
  virtual std::optional<ha::Bytes> willSendDatagramFromData(VLNDatagramConnection* /*connection*/,
                                                            const ha::Bytes* /*payload*/) {
    return std::nullopt;
  }
  // True when willSendDatagramFromData reads the payload: one made on demand (see
  // writeDatagramFromValue) is then made whole before the delegate sees it.
  virtual bool readsPayloadBeforeSending() const { return false; }
  // After a datagram went out whole; a failure here (a handshake the reply started) is the
  // write's.
  virtual ha::SocketStatus sentDatagramOnConnection(VLNDatagramConnection* /*connection*/) { return {}; }
  // After the header passed its checks, before the payload is read; a failure refuses the
  // datagram.
  virtual ha::SocketStatus receivedDatagramHeaderOnConnection(VLNDatagramConnection* /*connection*/) { return {}; }
  virtual void receivedDatagramOnConnection(VLNDatagramConnection* /*connection*/, const ha::Bytes& /*payload*/) {}
  // True when receivedDatagramOnConnection reads the payload: one read with a data object
  // apart (see readDatagramIntoPayload) is then made whole before the delegate sees it.
  virtual bool readsReceivedPayload() const { return false; }
};

class VLNDatagramConnection : public VLNSocketConnection {
 public:
  static constexpr uint32_t kDefaultMaxDatagramDataSize = 0x400000;  // 4 MiB
  // Payloads up to this size leave in the same write as their header.
  static constexpr size_t kSingleWriteLimit = 0x7FFF;

  VLNDatagramConnection();
  std::shared_ptr<VLBObject> copy() const override;

  // The command server's connection this is, if it is one: asked after every reply, so
  // without a dynamic_cast.
  virtual VLNCommandServerConnection* asCommandServerConnection() { return nullptr; }

  // Bytes of a payload made as it is written, made and written at a time: a small first
  // part, so that sending starts early, then parts eight times larger. Many small writes
  // with making in between leave the sender's rate estimate (BBR's) at the pace of those
  // writes, and the next reply on the connection then starts paced at that rate.
  static constexpr size_t kFirstMadePayloadPart = size_t(256) << 10;
  static constexpr size_t kLargestMadePayloadPart = size_t(2) << 20;

  // Writes one datagram; a null payload sends none. `errorCode` is the header's result
  // code (a payload beyond maxDatagramWriteDataSize goes out empty with 40 instead).
  ha::SocketStatus writeDatagramFromData(const ha::Bytes* payload, int32_t errorCode = 0);
  // The same with a data value as the payload. One made on demand and not held whole
  // (ha::Value::dataMadeOnDemand) is made a part at a time, each written while still in the
  // caches, unless the datagram needs it whole first (checksums, a delegate that reads it).
  ha::SocketStatus writeDatagramFromValue(const ha::Value& data, int32_t errorCode = 0);
  ha::SocketStatus writeDatagramFromData(const ha::Bytes& payload, int32_t errorCode = 0) {
    return writeDatagramFromData(&payload, errorCode);
  }
  // Reads one datagram: its payload into `data`, its header into the received fields; on a
  // failure `data` is empty.
  ha::SocketStatus readDatagramIntoData(ha::Bytes& data);
  // The same, except that a large plain property list whose first bytes announce a large
  // data object has that object's bytes read into a buffer of their own
  // (ha::ReceivedPayload), never copied out of the payload afterwards.
  ha::SocketStatus readDatagramIntoPayload(ha::ReceivedPayload& payload);
  // Placeholder of the checksum option, which nothing turns on: 0 for every input.
  uint32_t calcChecksumForData(std::span<const uint8_t> bytes) const;

  // The moment by which the next datagram read must have received the whole datagram
  // (header and payload); past it the read fails with 60. Nothing: only the silence limits
  // (stallThreshold, transmissionTimeout) apply.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Kept bytes count: they are the start of the next datagram.
  bool testReadDataAvailableWithTimeout(double seconds) override;
  // Waits up to `seconds` (whole seconds, at least 1) for the next datagram with one read
  // of whatever arrives, kept as the start of the next datagram: the wait is the first read,
  // not a readiness test before it. Bytes now kept (> 0), 0 when nothing arrived, or the
  // failure (the connection closes).
  ha::SocketResult<size_t> receiveAhead(double seconds);
  // Bytes that arrived behind the last datagram read.
  size_t bufferedInputByteCount() const { return keptBytes_.load(); }
  // Gives the reception buffer's pages back while it holds no kept bytes (a session about
  // to wait, maybe for long); the next read touches them again.
  void releaseIdleInputBuffer();

  // Values written into the next header. The transaction ID grows before every write.
  uint32_t sentFlags() const { return sentFlags_.load(); }
  ha::FourCC sentCreatorCode() const { return ha::FourCC(sentCreatorCode_.load()); }
  void setSentCreatorCode(ha::FourCC v) { sentCreatorCode_.store(v.value); }
  ha::FourCC sentTypeCode() const { return ha::FourCC(sentTypeCode_.load()); }
  void setSentTypeCode(ha::FourCC v) { sentTypeCode_.store(v.value); }
  ha::FourCC sentDataFormat() const { return ha::FourCC(sentDataFormat_.load()); }
  void setSentDataFormat(ha::FourCC v) { sentDataFormat_.store(v.value); }
  uint32_t sentAuxData() const { return sentAuxData_.load(); }

  // Fields of the last header that passed the checks.
  uint32_t receivedTransactionID() const { return recvTransactionID_.load(); }
  uint32_t receivedFlags() const { return recvFlags_.load(); }
  ha::FourCC receivedCreatorCode() const { return ha::FourCC(recvCreatorCode_.load()); }
  ha::FourCC receivedTypeCode() const { return ha::FourCC(recvTypeCode_.load()); }
  ha::FourCC receivedDataFormat() const { return ha::FourCC(recvDataFormat_.load()); }
  uint32_t receivedAuxData() const { return recvAuxData_.load(); }
  uint32_t receivedDataSize() const { return recvDataSize_.load(); }

  uint32_t maxDatagramReadDataSize() const { return maxDatagramReadDataSize_.load(); }
  void setMaxDatagramReadDataSize(uint32_t v) { maxDatagramReadDataSize_.store(v); }
  uint32_t maxDatagramWriteDataSize() const { return maxDatagramWriteDataSize_.load(); }
  void setMaxDatagramWriteDataSize(uint32_t v) { maxDatagramWriteDataSize_.store(v); }
  bool useChecksumsInHeader() const { return useChecksumsInHeader_.load(); }
  void setUseChecksumsInHeader(bool v) { useChecksumsInHeader_.store(v); }

  // Below 1024 becomes 1024; the reception buffer is rebuilt at the next read.
  void setMaxReadDataSize(int size) override;
  void assimilateConnection(VLNSocketConnection& other) override;
  // Attaching a layer while plain bytes are kept ends the connection (see above).
  void setSecurityDelegate(std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> delegate) override;

 protected:
  VLNDatagramConnection(const VLNDatagramConnection& source);
  void delegateChanged() override;
  // Connected sockets get 1-second receive and send time-outs, so a blocked transfer
  // comes back to test for an abort and for its own time-out. The wait for a datagram
  // (receiveAhead) sets a time-out of its own, and the reads of a datagram set 1 second
  // again if they need the socket.
  void configureConnectedSocket(int fd) override;
  // Polled between the reads of a datagram (at least once a second): true gives the
  // datagram up with 53 "Connection aborted.".
  virtual bool readShouldStop() const { return false; }
  // True for a request whose command moves a large data object on from a pipe
  // (ha::pipedData): on a plain socket its bytes are read into one instead of into memory.
  virtual bool takesPipedData(uint32_t /*code*/) const { return false; }

 private:
  VLNDatagramConnectionDelegateProtocol* datagramDelegate() const { return datagramDelegate_.load(); }
  // The reception buffer for `readSize`-byte reads, keeping the kept bytes at its front.
  // Made on first use and never zero-filled: an idle session's pages stay untouched.
  void prepareInputBuffer(size_t readSize);
  // One silent read: starts the timer, flags a stall, and fails with `timeoutText` past the
  // time-out, when the datagram must be given up.
  ha::SocketStatus noteSilence(std::optional<std::chrono::steady_clock::time_point>& timer, const char* timeoutText);
  ha::SocketStatus readDatagram(ha::ReceivedPayload& payload, bool mayKeepDataApart);
  // One read of up to `room` bytes into `at` once any arrive, or the failure that ends the
  // read. `timer` measures silence (see noteSilence); the caller resets it after bytes arrive.
  ha::SocketResult<size_t> readSomeBytes(uint8_t* at, size_t room,
                                         std::optional<std::chrono::steady_clock::time_point>& timer);
  // The payload of `total` bytes into `data`, of which `arrived` came with the header.
  ha::SocketStatus readPayloadRest(ha::Bytes& data, std::span<const uint8_t> arrived, size_t total);
  // The same into `payload` split around the data object `apart`.
  ha::SocketStatus readPayloadAround(ha::ReceivedPayload& payload, std::span<const uint8_t> arrived, size_t total,
                                     ha::ApartData apart);
  // The data object of `total` bytes, of which `arrived` came already, into pipes as
  // `data` (ha::pipedData), or into memory when no further pipe can be had part-way. `data`
  // stays null when no pipe can be used (a TLS or throttled connection, descriptors short):
  // the caller reads the bytes. A failure gives the datagram up.
  ha::SocketStatus readDataIntoPipe(ha::Value& data, std::span<const uint8_t> arrived, size_t total);
  // Fails once the read must end: past the deadline or told to.
  ha::SocketStatus readMayGoOn();
  // The socket's receive time-out, set only when it differs from the one in force (a
  // system call saved on every request that arrives whole with the wait's read).
  void useReceiveTimeout(int seconds);
  // Writes one datagram whose payload is `payload`, or `made` when given (a data value made
  // on demand, of more than kSingleWriteLimit bytes).
  ha::SocketStatus writeDatagram(const ha::Bytes* payload, const ha::Value* made, int32_t errorCode);

  std::atomic<VLNDatagramConnectionDelegateProtocol*> datagramDelegate_{nullptr};
  std::atomic<uint32_t> sentTransactionID_{0};
  std::atomic<uint32_t> sentFlags_{0};
  std::atomic<uint32_t> sentCreatorCode_{ha::kClientCreatorCode.value};
  std::atomic<uint32_t> sentTypeCode_{ha::kRequestTypeCode.value};
  std::atomic<uint32_t> sentDataFormat_{0};
  std::atomic<uint32_t> sentAuxData_{0};
  std::atomic<uint32_t> recvTransactionID_{0};
  std::atomic<uint32_t> recvFlags_{0};
  std::atomic<uint32_t> recvCreatorCode_{0};
  std::atomic<uint32_t> recvTypeCode_{0};
  std::atomic<uint32_t> recvDataFormat_{0};
  std::atomic<int32_t> recvErrCode_{0};
  std::atomic<uint32_t> recvAuxData_{0};
  std::atomic<uint32_t> recvDataSize_{0};
  std::atomic<uint32_t> maxDatagramReadDataSize_{kDefaultMaxDatagramDataSize};
  std::atomic<uint32_t> maxDatagramWriteDataSize_{kDefaultMaxDatagramDataSize};
  std::atomic<bool> useChecksumsInHeader_{false};

  // Under the thread lock. The first keptBytes_ bytes of the buffer begin the next datagram.
  // A mapping of its own: an idle session's buffer holds a page or two of the 64 KiB a read
  // may fill, where a heap block would also keep the pages around it in use.
  ha::MappedBuffer inputBuffer_;
  std::atomic<size_t> keptBytes_{0};
  int receiveTimeout_ = -1;  // seconds, under the thread lock; -1: not known
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
};
