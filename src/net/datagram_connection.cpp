#include "net/datagram_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "base/console_log.h"
#include "base/kept_memory.h"
#include "base/large_buffers.h"
#include "base/piped_data.h"
#include "base/unique_fd.h"
#include "net/descriptor_reserve.h"
#include "net/object_lock.h"
#include "net/socket_internal.h"

using ha::ObjectLock;

namespace {

constexpr auto kStallSleep = std::chrono::milliseconds(10);
// The receive time-out while a datagram is read: a silent socket comes back this often to
// test for an abort, the deadline and its own time-out.
constexpr int kTransferTimeoutSeconds = 1;
// Payloads announced up to this size are read straight into their own buffer: its room is
// reserved at once (address space, not memory: nothing is touched) and made usable a step
// at a time just ahead of each read, so that memory is committed only for bytes that came.
constexpr size_t kReservedPayloadLimit = size_t(64) << 20;
constexpr size_t kPayloadStep = size_t(2) << 20;
// Larger ones arrive in pieces that double from the first size up to the largest; a piece
// is what the payload may hold beyond its own size while it is put together.
constexpr size_t kFirstPayloadPieceSize = size_t(256) << 10;
constexpr size_t kLargestPayloadPieceSize = size_t(16) << 20;
// From this payload size on the pieces are mappings of their own (see readPayloadRest).
constexpr size_t kMappedPiecesPayloadSize = size_t(128) << 20;
// Data objects from this size up to the largest a session advertises for a write go
// through pipes where the command takes them so (readDataIntoPipe); larger ones do not.
// Smaller ones are read into a kept buffer and written to the file from there: a copy
// more than through pipes, but the first overlaps the sender's and the second reads a
// buffer still in the processor's cache. Over loopback into a file in memory that was
// faster at 4 and 8 MiB, the same at 16 MiB and slower from 32 MiB on. With both
// processors busy, 4 MiB went 1.1-1.2 times as fast through pipes, but quiet 0.8-0.9:
// pages moved into a pipe are held until written, so the sender takes fresh ones, and it
// pays for a wake-up of the reader at each segment; waking the reader less often
// (SO_RCVLOWAT) gave back the quiet speed and the loaded gain with it.
constexpr size_t kPipedDataFrom = size_t(16) << 20;
constexpr size_t kLargestPipedData = size_t(128) << 20;
// The size asked of each pipe: the most an unprivileged pipe may hold by default
// (/proc/sys/fs/pipe-max-size). Larger pipes, which the agent as root could have, were
// slower: with 8 MiB pipes writes of 64 and 128 MiB went at 0.5-0.8 times the speed.
constexpr size_t kPipePart = size_t(1) << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

VLNDatagramConnection::VLNDatagramConnection() = default;

VLNDatagramConnection::VLNDatagramConnection(const VLNDatagramConnection& source) : VLNSocketConnection(source) {
  datagramDelegate_ = dynamic_cast<VLNDatagramConnectionDelegateProtocol*>(delegate());
  sentTransactionID_ = source.sentTransactionID_.load();
  sentFlags_ = source.sentFlags_.load();
  sentCreatorCode_ = source.sentCreatorCode_.load();
  sentTypeCode_ = source.sentTypeCode_.load();
  sentDataFormat_ = source.sentDataFormat_.load();
  sentAuxData_ = source.sentAuxData_.load();
  maxDatagramReadDataSize_ = source.maxDatagramReadDataSize_.load();
  maxDatagramWriteDataSize_ = source.maxDatagramWriteDataSize_.load();
  useChecksumsInHeader_ = source.useChecksumsInHeader_.load();
}

std::shared_ptr<VLBObject> VLNDatagramConnection::copy() const {
  return std::shared_ptr<VLNDatagramConnection>(new VLNDatagramConnection(*this));
}

void VLNDatagramConnection::delegateChanged() {
  VLNSocketConnection::delegateChanged();
  datagramDelegate_ = dynamic_cast<VLNDatagramConnectionDelegateProtocol*>(delegate());
}

uint32_t VLNDatagramConnection::calcChecksumForData(std::span<const uint8_t>) const { return 0; }

void VLNDatagramConnection::configureConnectedSocket(int fd) {
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    const timeval t{kTransferTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
  }
  receiveTimeout_ = kTransferTimeoutSeconds;
}

void VLNDatagramConnection::useReceiveTimeout(int seconds) {
  if (seconds == receiveTimeout_) return;
  const int fd = socket();
  const timeval t{seconds, 0};
  receiveTimeout_ = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0 ? seconds : -1;
}

void VLNDatagramConnection::setMaxReadDataSize(int size) {
  ObjectLock lock(*this);
  VLNSocketConnection::setMaxReadDataSize(std::max(size, 1024));
  // The buffer is rebuilt at the next read; kept bytes survive the change.
  if (keptBytes_.load() == 0) {
    inputBuffer_ = ha::MappedBuffer();
  }
}

void VLNDatagramConnection::prepareInputBuffer(size_t readSize) {
  const size_t wanted = std::max(readSize, keptBytes_.load()) + ha::kDatagramHeaderSize;
  if (inputBuffer_.size() != wanted) {
    ha::MappedBuffer fresh(wanted, ha::MappedBuffer::Touch::OnUse);  // zero pages, each made on first write
    if (!fresh.data()) throw std::bad_alloc();
    if (keptBytes_.load() > 0) std::memcpy(fresh.data(), inputBuffer_.data(), keptBytes_.load());
    inputBuffer_ = std::move(fresh);
  }
}

ha::SocketResult<size_t> VLNDatagramConnection::receiveAhead(double seconds) {
  ObjectLock lock(*this);
  const size_t readSize = size_t(std::max(maxReadDataSize(), int(ha::kDatagramHeaderSize)));
  const size_t kept = keptBytes_.load();
  if (kept >= readSize) return {kept, {}};
  prepareInputBuffer(readSize);
  useReceiveTimeout(int(std::clamp(std::ceil(seconds), 1.0, double(INT32_MAX))));
  auto read = readBytes(readSize - kept, inputBuffer_.data() + kept);
  if (!read || read.value == 0) return read;
  keptBytes_ = kept + read.value;
  return {kept + read.value, {}};
}

void VLNDatagramConnection::releaseIdleInputBuffer() {
  ObjectLock lock(*this);
  if (keptBytes_.load() == 0) inputBuffer_.releasePages();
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
    closeConnection();  // the layer is not attached: its caller sees that and fails
    return;
  }
  VLNSocketConnection::setSecurityDelegate(std::move(delegate));
}

void VLNDatagramConnection::assimilateConnection(VLNSocketConnection& other) {
  if (&other == this) return;
  abortIO();  // a read in progress holds the lock for a whole datagram: make it give up first
  ha::ObjectPairLock both(*this, other);
  VLNSocketConnection::assimilateConnection(other);
  receiveTimeout_ = -1;  // it belongs to the socket taken over
  auto* source = dynamic_cast<VLNDatagramConnection*>(&other);
  if (!source) return;
  receiveTimeout_ = std::exchange(source->receiveTimeout_, -1);
  inputBuffer_ = std::move(source->inputBuffer_);
  keptBytes_ = source->keptBytes_.exchange(0);
  sentTransactionID_ = source->sentTransactionID_.load();
  sentFlags_ = source->sentFlags_.load();
  sentCreatorCode_ = source->sentCreatorCode_.load();
  sentTypeCode_ = source->sentTypeCode_.load();
  sentDataFormat_ = source->sentDataFormat_.load();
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

ha::SocketStatus VLNDatagramConnection::writeDatagramFromData(const ha::Bytes* payload, int32_t errorCode) {
  return writeDatagram(payload, nullptr, errorCode);
}

ha::SocketStatus VLNDatagramConnection::writeDatagramFromValue(const ha::Value& data, int32_t errorCode) {
  auto* d = datagramDelegate();
  const bool madeAsWritten = data.dataIsMadeOnDemand() && data.dataSize() > kSingleWriteLimit &&
                             data.dataSize() <= maxDatagramWriteDataSize() && !useChecksumsInHeader() &&
                             !(d && d->readsPayloadBeforeSending());
  if (madeAsWritten) return writeDatagram(nullptr, &data, errorCode);
  return writeDatagram(&data.dataValue(), nullptr, errorCode);
}

ha::SocketStatus VLNDatagramConnection::writeDatagram(const ha::Bytes* payload, const ha::Value* made,
                                                      int32_t errorCode) {
  ObjectLock lock(*this);
  static const ha::Bytes kEmpty;
  if (payload && payload->size() > maxDatagramWriteDataSize()) {
    errorCode = ha::kDarwinEMSGSIZE;
    payload = &kEmpty;
  }
  std::optional<ha::Bytes> replacement;
  if (auto* d = datagramDelegate()) {
    replacement = d->willSendDatagramFromData(this, payload);
    if (replacement) {
      payload = &*replacement;
      made = nullptr;
    }
  }

  const size_t length = made ? made->dataSize() : payload ? payload->size() : 0;
  // A mapping kept for a file read in blocks goes with the first reply of another kind.
  if (const auto file = made ? made->dataFileBytes() : std::nullopt; !file || !file->mapped) releaseKeptMapping();
  ha::DatagramHeader header;
  header.flags = sentFlags();
  header.totalLength = uint32_t(length + ha::kDatagramHeaderSize);
  header.creatorCode = sentCreatorCode();
  header.typeCode = sentTypeCode();
  header.transactionID = ++sentTransactionID_;
  header.dataFormat = sentDataFormat();
  header.errCode = errorCode;
  header.auxData = sentAuxData();
  auto bytes = header.encode();
  if (useChecksumsInHeader()) {
    header.dataChecksum = payload ? calcChecksumForData(*payload) : 0;
    bytes = header.encode();
    header.headerChecksum = calcChecksumForData(std::span(bytes).subspan(4));
    bytes = header.encode();
  }

  // The header of a payload written separately waits for its first bytes (one segment,
  // one wake-up of the reader, instead of a header alone).
  constexpr bool kPayloadFollows = true;
  ha::SocketStatus written;
  if (made) {
    written = writeData(bytes, kPayloadFollows);
    if (!written) return written;
    // A file's bytes go from the file to the socket when the socket allows it.
    const auto file = made->dataFileBytes();
    auto sent =
        !file         ? ha::SocketResult<FileSend>{FileSend::NotUsable, {}}
        : file->mapped ? sendMappedFileRange(file->fd, file->offset, length)
                       : sendFileRange(file->fd, file->offset, length);
    if (!sent) return std::move(sent.status);
    if (sent.value == FileSend::NotUsable) {
      // Only a failed write ends the parts early: `written` says why.
      (void)made->writeDataInParts(kFirstMadePayloadPart, kLargestMadePayloadPart, [&](std::span<const uint8_t> part) {
        written = writeData(part);
        return written.ok();
      });
    }
  } else if (payload && length <= kSingleWriteLimit) {
    uint8_t joined[ha::kDatagramHeaderSize + kSingleWriteLimit];
    std::memcpy(joined, bytes.data(), bytes.size());
    if (length) std::memcpy(joined + bytes.size(), payload->data(), length);
    written = writeData(std::span<const uint8_t>(joined, bytes.size() + length));
  } else {
    written = writeData(bytes, payload && length);
    if (written && payload && length) written = writeData(*payload);
  }
  if (!written) return written;
  if (auto* d = datagramDelegate()) return d->sentDatagramOnConnection(this);
  return {};
}

// --- Reading

ha::SocketStatus VLNDatagramConnection::noteSilence(std::optional<std::chrono::steady_clock::time_point>& timer,
                                                    const char* timeoutText) {
  if (!timer) {
    timer = std::chrono::steady_clock::now();
    return {};
  }
  const double silent = secondsSince(*timer);
  if (silent > transmissionTimeout()) return ha::SocketStatus::failed(ha::kDarwinETIMEDOUT, timeoutText);
  if (silent > stallThreshold()) {
    setStalled(true);
    std::this_thread::sleep_for(kStallSleep);
  }
  return {};
}

void VLNDatagramConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  ObjectLock lock(*this);
  readDeadline_ = deadline;
}

ha::SocketStatus VLNDatagramConnection::readMayGoOn() {
  if (readShouldStop()) return ha::SocketStatus::failed(ha::kDarwinECONNABORTED, "Connection aborted.");
  if (readDeadline_ && std::chrono::steady_clock::now() > *readDeadline_) {
    return ha::SocketStatus::failed(ha::kDarwinETIMEDOUT, "Datagram did not arrive whole in time");
  }
  return {};
}

ha::SocketResult<size_t> VLNDatagramConnection::readSomeBytes(
    uint8_t* at, size_t room, std::optional<std::chrono::steady_clock::time_point>& timer) {
  useReceiveTimeout(kTransferTimeoutSeconds);
  for (;;) {
    if (auto goOn = readMayGoOn(); !goOn) return {0, std::move(goOn)};
    // One recv per arrival: waiting for all that is owed in one call (MSG_WAITALL) was
    // no faster for 4 MiB writes.
    auto read = readBytes(room, at);
    if (!read || read.value > 0) return read;
    if (auto silence = noteSilence(timer, "Timeout while reading datagram"); !silence) return {0, std::move(silence)};
  }
}

ha::SocketStatus VLNDatagramConnection::readPayloadAround(ha::ReceivedPayload& payload,
                                                          std::span<const uint8_t> arrived, size_t total,
                                                          ha::ApartData apart) {
  // The data's marker was found in what arrived, so the head is all there; perhaps the
  // data's first bytes too, and (a short object the scan allowed) bytes after it.
  const size_t inData = std::min(arrived.size() - apart.offset, apart.size);
  payload.head.assign(arrived.begin(), arrived.begin() + ptrdiff_t(apart.offset));
  const auto dataArrived = arrived.subspan(apart.offset, inData);
  if (apart.size >= kPipedDataFrom && apart.size <= kLargestPipedData && takesPipedData(receivedAuxData())) {
    if (auto piped = readDataIntoPipe(payload.data, dataArrived, apart.size); !piped) return piped;
  }
  if (payload.data.isNull()) {
    ha::Bytes data;
    if (auto read = readPayloadRest(data, dataArrived, apart.size); !read) return read;
    payload.data = ha::Value(std::move(data));
  }
  return readPayloadRest(payload.tail, arrived.subspan(apart.offset + inData), total - apart.offset - apart.size);
}

ha::SocketStatus VLNDatagramConnection::readDataIntoPipe(ha::Value& data, std::span<const uint8_t> arrived,
                                                         size_t total) {
  if (securityDelegate() || throttleRx() >= 9) return {};
  std::vector<ha::PipedPart> parts;
  ha::UniqueFd writeEnd;
  // The next pipe, as large as the system lets a pipe be made; false when none can be had.
  // Received pages may land in a pipe a part at a time, so a pipe holds up to its size.
  auto nextPipe = [&] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    parts.push_back(ha::PipedPart{ha::UniqueFd(ends[0]), 0});
    writeEnd.reset(ends[1]);
    // The pipes must leave the descriptors new connections and the program's files need:
    // about one per kPipePart bytes (more where pages land in parts), and a write end.
    if (parts.size() == 1 && !ha::descriptorsLeave(ends[1], 2 * (total / kPipePart + 2))) return false;
    return ::fcntl(ends[1], F_SETPIPE_SZ, int(kPipePart)) >= 0;
  };
  if (!nextPipe()) return {};
  for (size_t put = 0; put < arrived.size();) {
    const ssize_t k = ::write(writeEnd.get(), arrived.data() + put, arrived.size() - put);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return {};  // nothing taken from the socket yet
    put += size_t(k);
  }
  parts.back().size = arrived.size();
  useReceiveTimeout(kTransferTimeoutSeconds);
  std::optional<std::chrono::steady_clock::time_point> timer;
  size_t got = arrived.size();
  bool inMemory = false;  // no more pipes: the rest goes into memory
  // Each move takes what has arrived, about a segment (64 KiB) on a quiet machine. Moving
  // only once 256 KiB to 1 MiB had come (SO_RCVLOWAT and a wait) took a third of the calls
  // and quiet writes of 64 MiB to 1.09-1.11 times a receiver that writes the file (0.93-
  // 1.03 without), but those of 128 MiB to 0.85-0.99 (0.96-1.10 without), so it is not done.
  while (got < total && !inMemory) {
    if (auto goOn = readMayGoOn(); !goOn) return goOn;
    auto moved = moveBytesToPipe(writeEnd.get(), total - got);
    if (!moved) return std::move(moved.status);
    if (!moved.value) {
      if (got == arrived.size()) return {};
      inMemory = true;
    } else if (*moved.value) {
      got += *moved.value;
      parts.back().size += *moved.value;
      timer.reset();
    } else if (!ha::waitForDescriptor(writeEnd.get(), POLLOUT, 0)) {
      inMemory = !nextPipe();  // this pipe is full
    } else if (!testReadDataAvailableWithTimeout(kTransferTimeoutSeconds)) {
      // An abort asked for ends the wait at once; the next move says so.
      if (!abortIORequested()) {
        if (auto silence = noteSilence(timer, "Timeout while reading datagram"); !silence) return silence;
      }
    }
  }
  writeEnd.reset();
  if (!inMemory) {
    data = ha::pipedData(std::move(parts));
    return {};
  }
  // No more pipes to be had: what they hold and the rest into memory.
  ha::Bytes bytes = ha::largeBufferOfSize(total);
  size_t taken = 0;
  for (const auto& part : parts) {
    for (const size_t end = taken + part.size; taken < end;) {
      const ssize_t k = ::read(part.readEnd.get(), bytes.data() + taken, end - taken);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return ha::SocketStatus::failed(ha::kDarwinEIO, "Datagram data lost in its pipe");
      taken += size_t(k);
    }
  }
  for (timer.reset(); got < total; timer.reset()) {
    auto read = readSomeBytes(bytes.data() + got, total - got, timer);
    if (!read) return std::move(read.status);
    got += read.value;
  }
  data = ha::Value(std::move(bytes));
  return {};
}

ha::SocketStatus VLNDatagramConnection::readPayloadRest(ha::Bytes& data, std::span<const uint8_t> arrived,
                                                        size_t total) {
  // The timer measures silence here: any byte restarts it; the deadline does not move.
  std::optional<std::chrono::steady_clock::time_point> timer;
  auto readInto = [&](uint8_t* at, size_t room) { return readSomeBytes(at, room, timer); };

  if (auto kept = ha::takeKeptBuffer(total)) {
    // An earlier payload's buffer, its memory in place: the new bytes overwrite the old.
    data = std::move(*kept);
    std::memcpy(data.data(), arrived.data(), arrived.size());
    for (size_t got = arrived.size(); got < total;) {
      auto read = readInto(data.data() + got, total - got);
      if (!read) return std::move(read.status);
      got += read.value;
      timer.reset();
    }
    return {};
  }

  if (total <= kReservedPayloadLimit) {
    data.clear();
    ha::reserveLarge(data, total);
    data.insert(data.end(), arrived.begin(), arrived.end());
    for (size_t got = arrived.size(); got < total;) {
      if (data.size() == got) {
        // The next step, prepared and (as std::vector must) zero-filled just before the
        // socket overwrites it.
        const size_t step = std::min(total - got, kPayloadStep);
        ha::prepareLargeMemory(data.data() + got, step);
        data.resize(got + step);
      }
      auto read = readInto(data.data() + got, data.size() - got);
      if (!read) return std::move(read.status);
      got += read.value;
      timer.reset();
    }
    return {};
  }

  // A large payload is read into pieces that are allocated as its bytes arrive, never for
  // an announced length that no byte has backed yet. Each piece is prepared (populated)
  // before the socket writes into it and each read asks for all of its room; once every
  // byte is in, the pieces are copied into the payload's buffer one by one, each released as
  // soon as it is copied. That one copy is the price of not trusting the announced length:
  // growing one buffer instead (zero fill plus a copy at each doubling) cost more and held
  // up to twice the payload at once. The pieces of a very large payload are mappings of
  // their own, so that each one's memory is back with the system before the next is copied
  // and the payload is held at most once plus one piece; smaller ones come from the heap,
  // which is much cheaper to take and give back.
  struct Piece {
    std::unique_ptr<uint8_t[]> heap;
    ha::MappedBuffer mapped;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t filled = 0;
  };
  const bool mapPieces = total >= kMappedPiecesPayloadSize;
  std::vector<Piece> pieces;
  size_t got = 0;
  size_t nextSize = kFirstPayloadPieceSize;
  auto addPiece = [&] {
    Piece piece;
    piece.size = std::min(total - got, nextSize);
    if (mapPieces) {
      piece.mapped = ha::MappedBuffer(piece.size);
      piece.bytes = piece.mapped.data();
    } else {
      piece.heap.reset(new (std::nothrow) uint8_t[piece.size]);  // uninitialised on purpose
      piece.bytes = piece.heap.get();
      if (piece.bytes) ha::prepareLargeMemory(piece.bytes, piece.size);
    }
    if (!piece.bytes) return false;
    pieces.push_back(std::move(piece));
    nextSize = std::min(2 * nextSize, kLargestPayloadPieceSize);
    return true;
  };
  const auto noMemory = [] {
    return ha::SocketStatus::failed(ha::kDarwinENOMEM, "Cannot allocate memory for the datagram");
  };
  if (!addPiece()) return noMemory();
  std::memcpy(pieces.back().bytes, arrived.data(), arrived.size());
  pieces.back().filled = got = arrived.size();
  while (got < total) {
    if (pieces.back().filled == pieces.back().size && !addPiece()) return noMemory();
    Piece& piece = pieces.back();
    auto read = readInto(piece.bytes + piece.filled, piece.size - piece.filled);
    if (!read) return std::move(read.status);
    piece.filled += read.value;
    got += read.value;
    timer.reset();
  }
  data.clear();
  ha::reserveLarge(data, total);
  for (Piece& piece : pieces) {
    ha::appendLarge(data, piece.bytes, piece.filled);
    piece = Piece();
  }
  return {};
}

ha::SocketStatus VLNDatagramConnection::readDatagramIntoData(ha::Bytes& data) {
  ha::ReceivedPayload payload;
  auto read = readDatagram(payload, false);
  data = std::move(payload.whole);
  return read;
}

ha::SocketStatus VLNDatagramConnection::readDatagramIntoPayload(ha::ReceivedPayload& payload) {
  return readDatagram(payload, true);
}

ha::SocketStatus VLNDatagramConnection::readDatagram(ha::ReceivedPayload& payload, bool mayKeepDataApart) {
  ObjectLock lock(*this);
  ha::Bytes& data = payload.whole;
  const size_t readSize = size_t(std::max(maxReadDataSize(), int(ha::kDatagramHeaderSize)));
  prepareInputBuffer(readSize);
  size_t received = keptBytes_.exchange(0);
  auto fail = [&](ha::SocketStatus failure) {
    payload = ha::ReceivedPayload();
    return failure;
  };
  auto corrupt = [&](int code, const char* why) { return fail(ha::SocketStatus::failed(code, why)); };

  // Header phase: one timer for the whole header, not restarted by partial data.
  std::optional<std::chrono::steady_clock::time_point> timer;
  while (received < ha::kDatagramHeaderSize) {
    if (auto goOn = readMayGoOn(); !goOn) return fail(std::move(goOn));
    useReceiveTimeout(kTransferTimeoutSeconds);
    auto read = readBytes(readSize - received, inputBuffer_.data() + received);
    if (!read) return fail(std::move(read.status));
    if (read.value > 0) {
      received += read.value;
    } else if (auto silence = noteSilence(timer, "Timeout waiting for initial data"); !silence) {
      return fail(std::move(silence));
    }
  }

  const auto header = ha::DatagramHeader::decode(
      std::span<const uint8_t, ha::kDatagramHeaderSize>(inputBuffer_.data(), ha::kDatagramHeaderSize));
  if (useChecksumsInHeader() &&
      calcChecksumForData(std::span<const uint8_t>(inputBuffer_.data() + 4, 60)) != header.headerChecksum) {
    return corrupt(ha::kDarwinEINVAL, "Datagram header appears corrupt [1].");
  }
  if (header.headerSize != ha::kDatagramHeaderSize) {
    return corrupt(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [2].");
  }
  // Unsigned on purpose: a total below 64 wraps to a huge payload and is refused here.
  if (uint32_t(header.totalLength - ha::kDatagramHeaderSize) > maxDatagramReadDataSize()) {
    return corrupt(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [3].");
  }
  if (int32_t(header.totalLength) < int32_t(header.headerSize)) {
    return corrupt(ha::kDarwinEOVERFLOW, "Datagram header appears corrupt [4].");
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
    if (auto accepted = d->receivedDatagramHeaderOnConnection(this); !accepted) return fail(std::move(accepted));
  }

  const size_t total = header.totalLength;
  const size_t payloadSize = total - ha::kDatagramHeaderSize;
  if (received >= total) {
    data.assign(inputBuffer_.data() + ha::kDatagramHeaderSize, inputBuffer_.data() + total);
    // What came behind this datagram begins the next one.
    const size_t kept = received - total;
    if (kept) std::memmove(inputBuffer_.data(), inputBuffer_.data() + total, kept);
    keptBytes_ = kept;
  } else {
    size_t already = received - ha::kDatagramHeaderSize;
    if (already > inputBuffer_.size() - ha::kDatagramHeaderSize) {
      return corrupt(ha::kDarwinEOVERFLOW, "Datagram appears corrupt.");
    }
    std::span<const uint8_t> arrived(inputBuffer_.data() + ha::kDatagramHeaderSize, already);
    if (mayKeepDataApart && !useChecksumsInHeader() && header.dataFormat == ha::kFormatPropertyList &&
        payloadSize >= ha::kApartDataSize) {
      // Enough of the payload's start to find a large data object's marker in: more of
      // this datagram into the reception buffer, never beyond its end.
      const size_t wanted = std::min({ha::kApartScanBytes, payloadSize, inputBuffer_.size() - ha::kDatagramHeaderSize});
      for (std::optional<std::chrono::steady_clock::time_point> timer; already < wanted; timer.reset()) {
        auto read = readSomeBytes(inputBuffer_.data() + received, ha::kDatagramHeaderSize + wanted - received, timer);
        if (!read) return fail(std::move(read.status));
        received += read.value;
        already += read.value;
      }
      arrived = std::span<const uint8_t>(inputBuffer_.data() + ha::kDatagramHeaderSize, already);
      if (const auto apart = ha::findLargeDataObject(arrived, payloadSize)) {
        if (auto read = readPayloadAround(payload, arrived, payloadSize, *apart); !read) return fail(std::move(read));
      }
    }
    // The first bytes of the payload came with the header into the reception buffer; they
    // are copied once (at most one read's worth) to start the payload's own buffer.
    if (!payload.split()) {
      if (auto read = readPayloadRest(data, arrived, payloadSize); !read) return fail(std::move(read));
    }
  }

  if (useChecksumsInHeader() && calcChecksumForData(data) != header.dataChecksum) {
    return corrupt(ha::kDarwinEINVAL, "Datagram data appears corrupt.");
  }
  if (auto* d = datagramDelegate()) {
    if (payload.split() && d->readsReceivedPayload()) payload.join();
    d->receivedDatagramOnConnection(this, data);
  }
  return {};
}
