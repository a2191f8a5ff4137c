#include "net/datagram_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <thread>

#include "base/console_log.h"
#include "net/object_lock.h"

using ha::ObjectLock;

namespace {

constexpr auto kStallSleep = std::chrono::milliseconds(10);
constexpr size_t kFirstPayloadWindow = size_t(64) << 10;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

VLNDatagramConnection::VLNDatagramConnection() = default;

VLNDatagramConnection::VLNDatagramConnection(const VLNDatagramConnection& source) : VLNSocketConnection(source) {
  sentTransactionID_ = source.sentTransactionID_.load();
  sentFlags_ = source.sentFlags_.load();
  sentCreatorCode_ = source.sentCreatorCode_.load();
  sentTypeCode_ = source.sentTypeCode_.load();
  sentDataFormat_ = source.sentDataFormat_.load();
  sentErrCode_ = source.sentErrCode_.load();
  sentAuxData_ = source.sentAuxData_.load();
  maxDatagramReadDataSize_ = source.maxDatagramReadDataSize_.load();
  maxDatagramWriteDataSize_ = source.maxDatagramWriteDataSize_.load();
  useChecksumsInHeader_ = source.useChecksumsInHeader_.load();
}

std::shared_ptr<VLBObject> VLNDatagramConnection::copy() const {
  return std::shared_ptr<VLNDatagramConnection>(new VLNDatagramConnection(*this));
}

VLNDatagramConnectionDelegateProtocol* VLNDatagramConnection::datagramDelegate() const {
  return dynamic_cast<VLNDatagramConnectionDelegateProtocol*>(delegate());
}

uint32_t VLNDatagramConnection::calcChecksumForData(std::span<const uint8_t>) const { return 0; }

void VLNDatagramConnection::configureConnectedSocket(int fd) {
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval t{};
    socklen_t len = sizeof t;
    ::getsockopt(fd, SOL_SOCKET, option, &t, &len);
    t.tv_sec = 1;
    ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
  }
}

void VLNDatagramConnection::setMaxReadDataSize(int size) {
  ObjectLock lock(*this);
  VLNSocketConnection::setMaxReadDataSize(std::max(size, 1024));
  // The buffer is rebuilt at the next read; kept bytes survive the change.
  if (keptBytes_.load() == 0) ha::Bytes().swap(inputBuffer_);
}

void VLNDatagramConnection::prepareInputBuffer(size_t readSize) {
  const size_t wanted = std::max(readSize, keptBytes_.load()) + ha::kDatagramHeaderSize;
  if (inputBuffer_.size() != wanted) {
    ha::Bytes fresh(wanted);
    if (keptBytes_.load() > 0) std::memcpy(fresh.data(), inputBuffer_.data(), keptBytes_.load());
    inputBuffer_.swap(fresh);
  }
}

bool VLNDatagramConnection::testReadDataAvailableWithTimeout(double seconds) {
  if (abortIORequested()) return VLNSocketConnection::testReadDataAvailableWithTimeout(seconds);
  if (keptBytes_.load() > 0) return true;
  return VLNSocketConnection::testReadDataAvailableWithTimeout(seconds);
}

void VLNDatagramConnection::setSecurityDelegate(std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> delegate) {
  ObjectLock lock(*this);
  if (delegate && keptBytes_.load() > 0) {
    ha::logError("%zu plain bytes arrived ahead of the secure session; closing the connection", keptBytes_.load());
    keptBytes_ = 0;
    setLastErrorCode(ha::kDarwinEPROTO, "Data received before the secure session started");
    closeConnection();
    return;
  }
  VLNSocketConnection::setSecurityDelegate(std::move(delegate));
}

void VLNDatagramConnection::assimilateConnection(VLNSocketConnection& other) {
  if (&other == this) return;
  abortIO();  // a read in progress holds the lock for a whole datagram: make it give up first
  ha::ObjectPairLock both(*this, other);
  VLNSocketConnection::assimilateConnection(other);
  auto* source = dynamic_cast<VLNDatagramConnection*>(&other);
  if (!source) return;
  inputBuffer_ = std::move(source->inputBuffer_);
  source->inputBuffer_.clear();
  keptBytes_ = source->keptBytes_.exchange(0);
  sentTransactionID_ = source->sentTransactionID_.load();
  sentFlags_ = source->sentFlags_.load();
  sentCreatorCode_ = source->sentCreatorCode_.load();
  sentTypeCode_ = source->sentTypeCode_.load();
  sentDataFormat_ = source->sentDataFormat_.load();
  sentErrCode_ = source->sentErrCode_.load();
  sentAuxData_ = source->sentAuxData_.load();
  recvTransactionID_ = source->recvTransactionID_.load();
  recvFlags_ = source->recvFlags_.load();
  recvCreatorCode_ = source->recvCreatorCode_.load();
  recvTypeCode_ = source->recvTypeCode_.load();
  recvDataFormat_ = source->recvDataFormat_.load();
  recvErrCode_ = source->recvErrCode_.load();
  recvAuxData_ = source->recvAuxData_.load();
  recvDataSize_ = source->recvDataSize_.load();
  maxDatagramReadDataSize_ = source->maxDatagramReadDataSize_.load();
  maxDatagramWriteDataSize_ = source->maxDatagramWriteDataSize_.load();
  useChecksumsInHeader_ = source->useChecksumsInHeader_.load();
}

// --- Writing

bool VLNDatagramConnection::writeDatagramFromData(const ha::Bytes* payload) {
  ObjectLock lock(*this);
  setLastErrorCode(0);
  static const ha::Bytes kEmpty;
  if (payload && payload->size() > maxDatagramWriteDataSize()) {
    setSentErrorCode(ha::kDarwinEMSGSIZE);
    payload = &kEmpty;
  }
  std::optional<ha::Bytes> replacement;
  if (auto* d = datagramDelegate()) {
    replacement = d->willSendDatagramFromData(this, payload);
    if (replacement) payload = &*replacement;
  }
  if (lastErrorCode() != 0) return false;

  const size_t length = payload ? payload->size() : 0;
  ha::DatagramHeader header;
  header.flags = sentFlags();
  header.totalLength = uint32_t(length + ha::kDatagramHeaderSize);
  header.creatorCode = sentCreatorCode();
  header.typeCode = sentTypeCode();
  header.transactionID = ++sentTransactionID_;
  header.dataFormat = sentDataFormat();
  header.errCode = sentErrorCode();
  header.auxData = sentAuxData();
  auto bytes = header.encode();
  if (useChecksumsInHeader()) {
    header.dataChecksum = payload ? calcChecksumForData(*payload) : 0;
    bytes = header.encode();
    header.headerChecksum = calcChecksumForData(std::span(bytes).subspan(4));
    bytes = header.encode();
  }

  bool ok;
  if (payload && length <= kSingleWriteLimit) {
    uint8_t joined[ha::kDatagramHeaderSize + kSingleWriteLimit];
    std::memcpy(joined, bytes.data(), bytes.size());
    if (length) std::memcpy(joined + bytes.size(), payload->data(), length);
    ok = writeData(std::span<const uint8_t>(joined, bytes.size() + length));
  } else {
    ok = writeData(bytes);
    if (ok && payload && length) ok = writeData(*payload);
  }
  if (!ok || lastErrorCode() != 0) return false;
  if (auto* d = datagramDelegate()) d->sentDatagramOnConnection(this);
  return true;
}

// --- Reading

bool VLNDatagramConnection::noteSilence(std::optional<std::chrono::steady_clock::time_point>& timer,
                                        const char* timeoutText) {
  if (!timer) {
    timer = std::chrono::steady_clock::now();
    return true;
  }
  const double silent = secondsSince(*timer);
  if (silent > transmissionTimeout()) {
    setLastErrorCode(ha::kDarwinETIMEDOUT, timeoutText);
    return false;
  }
  if (silent > stallThreshold()) {
    setStalled(true);
    std::this_thread::sleep_for(kStallSleep);
  }
  return true;
}

void VLNDatagramConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  ObjectLock lock(*this);
  readDeadline_ = deadline;
}

bool VLNDatagramConnection::readMayGoOn() {
  if (readShouldStop()) {
    setLastErrorCode(ha::kDarwinECONNABORTED, "Connection aborted.");
    return false;
  }
  if (readDeadline_ && std::chrono::steady_clock::now() > *readDeadline_) {
    setLastErrorCode(ha::kDarwinETIMEDOUT, "Datagram did not arrive whole in time");
    return false;
  }
  return true;
}

bool VLNDatagramConnection::readPayloadRest(ha::Bytes& data, size_t already, size_t total) {
  std::optional<std::chrono::steady_clock::time_point> timer;
  // The timer measures silence here: any byte restarts it; the deadline does not move.
  // The buffer grows with what arrives (doubling), never to an announced length that no
  // byte has backed yet. Each read asks for all the room there is: reads capped at the
  // reception buffer's size made many more system calls and cost about a tenth of the
  // loopback throughput of 4 MiB payloads (bench/datagram_bench.cpp).
  while (already < total) {
    if (!readMayGoOn()) return false;
    if (data.size() == already) data.resize(std::min(total, std::max(2 * already, kFirstPayloadWindow)));
    ssize_t k = readBytes(data.size() - already, data.data() + already);
    if (k < 0) return false;
    if (k > 0) {
      already += size_t(k);
      timer.reset();
    } else if (!noteSilence(timer, "Timeout while reading datagram")) {
      return false;
    }
  }
  return true;
}

bool VLNDatagramConnection::readDatagramIntoData(ha::Bytes& data) {
  ObjectLock lock(*this);
  setLastErrorCode(0);
  const size_t readSize = size_t(std::max(maxReadDataSize(), int(ha::kDatagramHeaderSize)));
  prepareInputBuffer(readSize);
  size_t received = keptBytes_.exchange(0);
  auto fail = [&] {
    data.clear();
    return false;
  };

  // Header phase: one timer for the whole header, not restarted by partial data.
  std::optional<std::chrono::steady_clock::time_point> timer;
  while (received < ha::kDatagramHeaderSize) {
    if (!readMayGoOn()) return fail();
    ssize_t k = readBytes(readSize - received, inputBuffer_.data() + received);
    if (k < 0) return fail();
    if (k > 0) {
      received += size_t(k);
    } else if (!noteSilence(timer, "Timeout waiting for initial data")) {
      return fail();
    }
  }

  const auto header = ha::DatagramHeader::decode(
      std::span<const uint8_t, ha::kDatagramHeaderSize>(inputBuffer_.data(), ha::kDatagramHeaderSize));
  if (useChecksumsInHeader() &&
      calcChecksumForData(std::span<const uint8_t>(inputBuffer_.data() + 4, 60)) != header.headerChecksum) {
    setLastErrorCode(ha::kDarwinEINVAL, "Datagram header appears corrupt [1].");
    return fail();
  }
  if (header.headerSize != ha::kDatagramHeaderSize) {
    setLastErrorCode(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [2].");
    return fail();
  }
  // Unsigned on purpose: a total below 64 wraps to a huge payload and is refused here.
  if (uint32_t(header.totalLength - ha::kDatagramHeaderSize) > maxDatagramReadDataSize()) {
    setLastErrorCode(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [3].");
    return fail();
  }
  if (int32_t(header.totalLength) < int32_t(header.headerSize)) {
    setLastErrorCode(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [4].");
    return fail();
  }

  recvFlags_ = header.flags;
  recvCreatorCode_ = header.creatorCode.value;
  recvTypeCode_ = header.typeCode.value;
  recvTransactionID_ = header.transactionID;
  recvDataFormat_ = header.dataFormat.value;
  recvErrCode_ = header.errCode;
  recvAuxData_ = header.auxData;
  recvDataSize_ = header.totalLength - header.headerSize;
  if (auto* d = datagramDelegate()) {
    d->receivedDatagramHeaderOnConnection(this);
    if (lastErrorCode() != 0) return fail();
  }

  const size_t total = header.totalLength;
  const size_t payloadSize = total - ha::kDatagramHeaderSize;
  if (received >= total) {
    data.assign(inputBuffer_.begin() + ha::kDatagramHeaderSize, inputBuffer_.begin() + total);
    // What came behind this datagram begins the next one.
    const size_t kept = received - total;
    if (kept) std::memmove(inputBuffer_.data(), inputBuffer_.data() + total, kept);
    keptBytes_ = kept;
  } else {
    const size_t already = received - ha::kDatagramHeaderSize;
    if (already > inputBuffer_.size() - ha::kDatagramHeaderSize) {
      setLastErrorCode(ha::kDarwinEOVERFLOW, "Datagram appears corrupt.");
      return fail();
    }
    data.assign(inputBuffer_.begin() + ha::kDatagramHeaderSize, inputBuffer_.begin() + ha::kDatagramHeaderSize + already);
    if (!readPayloadRest(data, already, payloadSize)) return fail();
  }

  if (useChecksumsInHeader() && calcChecksumForData(data) != header.dataChecksum) {
    setLastErrorCode(ha::kDarwinEINVAL, "Datagram data appears corrupt.");
    return fail();
  }
  if (auto* d = datagramDelegate()) d->receivedDatagramOnConnection(this, data);
  if (lastErrorCode() != 0) return fail();
  return true;
}
