/*
 * Speaks the datagram protocol over one TCP connection, as a client that tests can also make
 * misbehave. A request is encoded into header and payload and sent whole; a reply is read as a
 * fixed-size header, whose total length says how much payload follows, and then decoded. The
 * descriptor, the cipher and the transaction counter are shared by these steps, so a connection
 * must be open before anything is sent or read. Failures come back as false or an empty optional,
 * and a read that fails part way leaves the stream in the middle of a reply.
 */
#include "support/protocol_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "net/payload_formats.h"

namespace ha::test {

namespace {

using Clock = std::chrono::steady_clock;

bool bindSource(int fd, int family, const std::string& source) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1) return false;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, source.c_str(), &a.sin6_addr) != 1) return false;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative time-out as "wait for ever".
  return left > 0 ? int(left) : 0;
}

Clock::time_point deadlineIn(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The time left is worked out anew on each round, so signals cannot stretch the wait. True can
// also mean an error or hang-up on the socket; the caller's next call on it tells which.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millisecondsLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ProtocolClient::ProtocolClient(std::string_view cipherSeed) { setCipherSeed(cipherSeed); }

ProtocolClient::~ProtocolClient() { close(); }

void ProtocolClient::setCipherSeed(std::string_view seed) { cipher_.emplace(seed); }

bool ProtocolClient::connect(const std::string& host, uint16_t port, double timeoutSeconds) {
  return connectFrom("", host, port, timeoutSeconds);
}

bool ProtocolClient::connectFrom(const std::string& source, const std::string& host, uint16_t port,
                                 double timeoutSeconds) {
  close();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  // One deadline covers all the addresses tried; it starts only after the name has been resolved.
  const auto deadline = deadlineIn(timeoutSeconds);
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    // Non-blocking just for the connect, so that it can be given a deadline. The winning socket is
    // made blocking again, which lets sendRaw() wait for buffer space instead of failing with
    // EAGAIN.
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (!source.empty() && !bindSource(fd, a->ai_family, source)) {
      ::close(fd);
      continue;
    }
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      // A refused connect also wakes the poll, so SO_ERROR has to tell success from failure.
      int pending = 0;
      socklen_t len = sizeof pending;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
    }
    if (!ok) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  ::freeaddrinfo(found);
  // Numbering starts again at 1 with each connection.
  nextTransactionID_ = 1;
  return fd_ >= 0;
}

void ProtocolClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ProtocolClient::breakOff() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and reset the connection, where a
  // plain close() would end it in order.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

std::optional<Bytes> ProtocolClient::encodeRequest(const ProtocolRequest& request) {
  Bytes payload;
  if (!request.arguments.isNull()) {
    auto encoded = encodePayloadInFormat(request.dataFormat, request.arguments, cipher_ ? &*cipher_ : nullptr,
                                         request.xmlPropertyList);
    if (!encoded) return std::nullopt;
    payload = std::move(*encoded);
  }
  DatagramHeader header;
  header.flags = request.flags ? *request.flags : requestFlagsFor(request.replyMode, request.replyCompression);
  header.totalLength = uint32_t(kDatagramHeaderSize + payload.size());
  header.creatorCode = request.creatorCode;
  header.typeCode = request.typeCode;
  // An ID given by the request is used as it is and does not advance the counter.
  header.transactionID = request.transactionID ? *request.transactionID : nextTransactionID_++;
  header.dataFormat = request.dataFormat;
  header.auxData = request.command;
  const auto headerBytes = header.encode();
  Bytes out(headerBytes.begin(), headerBytes.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool ProtocolClient::send(const ProtocolRequest& request) {
  auto bytes = encodeRequest(request);
  return bytes && sendRaw(*bytes);
}

bool ProtocolClient::sendRaw(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection into
    // an error return; otherwise SIGPIPE would end the test process.
    ssize_t k = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    sent += size_t(k);
  }
  return true;
}

std::optional<Bytes> ProtocolClient::readRaw(size_t count, double timeoutSeconds) {
  Bytes out(count);
  if (!readRawInto(out.data(), count, timeoutSeconds)) return std::nullopt;
  return out;
}

bool ProtocolClient::readRawInto(uint8_t* out, size_t count, double timeoutSeconds) {
  const auto deadline = deadlineIn(timeoutSeconds);
  size_t got = 0;
  // What has arrived is taken at once; only an empty socket is waited for, up to the deadline.
  while (got < count) {
    ssize_t k = ::recv(fd_, out + got, count - got, MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd_, POLLIN, deadline)) return false;
      continue;
    }
    // Zero means the peer closed before count bytes had come: a short read is a failure, though
    // out may be partly filled.
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

// Reads and throws away whatever still arrives until the peer closes or resets the connection;
// false if it is still open at the deadline.
bool ProtocolClient::peerClosed(double timeoutSeconds) {
  const auto deadline = deadlineIn(timeoutSeconds);
  uint8_t sink[4096];
  for (;;) {
    if (!waitFor(fd_, POLLIN, deadline)) return false;
    ssize_t k = ::recv(fd_, sink, sizeof sink, 0);
    if (k == 0) return true;
    if (k < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

// A reply whose payload cannot be decoded is still returned, with an empty value.
std::optional<ProtocolReply> ProtocolClient::readReply(double timeoutSeconds) {
  auto reply = readUndecodedReply(timeoutSeconds);
  if (reply) reply->value = decodeReply(*reply);
  return reply;
}

std::optional<Value> ProtocolClient::decodeReply(const ProtocolReply& reply) const {
  return decodePayload(reply.header.dataFormat, reply.payload, cipher_ ? &*cipher_ : nullptr, size_t(1) << 30).value;
}

std::optional<ProtocolReply> ProtocolClient::readUndecodedReply(double timeoutSeconds) {
  ProtocolReply reply;
  if (!readUndecodedReply(reply, timeoutSeconds)) return std::nullopt;
  return reply;
}

bool ProtocolClient::readUndecodedReply(ProtocolReply& reply, double timeoutSeconds) {
  const auto deadline = deadlineIn(timeoutSeconds);
  // The caller may pass the same object again, so a value decoded from an earlier reply must not
  // survive.
  reply.value.reset();
  if (!readRawInto(reply.headerBytes.data(), kDatagramHeaderSize, timeoutSeconds)) return false;
  reply.header = DatagramHeader::decode(std::span<const uint8_t, kDatagramHeaderSize>(reply.headerBytes));
  // A length shorter than the header itself would take the subtraction below under zero.
  if (reply.header.totalLength < kDatagramHeaderSize) return false;
  reply.payload.resize(reply.header.totalLength - kDatagramHeaderSize);
  // The payload gets what the header left of the time: with 5 seconds allowed and 2 spent, 3
  // remain. The floor keeps the time-out positive.
  const double left = std::max(0.001, std::chrono::duration<double>(deadline - Clock::now()).count());
  return reply.payload.empty() || readRawInto(reply.payload.data(), reply.payload.size(), left);
}

std::optional<ProtocolReply> ProtocolClient::call(const ProtocolRequest& request, double timeoutSeconds) {
  if (!send(request)) return std::nullopt;
  return readReply(timeoutSeconds);
}

// Describes the first field that differs from what a reply must carry; empty when all of them
// match.
std::string ProtocolClient::checkReplyHeader(const ProtocolReply& reply) {
  const DatagramHeader& h = reply.header;
  if (h.headerSize != kDatagramHeaderSize) return "header size " + std::to_string(h.headerSize);
  if (h.creatorCode != kServerCreatorCode) return "creator " + h.creatorCode.str();
  if (h.typeCode != kReplyTypeCode) return "type " + h.typeCode.str();
  if (h.totalLength != kDatagramHeaderSize + reply.payload.size())
    return "total length " + std::to_string(h.totalLength);
  if (h.headerChecksum != 0 || h.dataChecksum != 0) return "checksums set";
  if (h.flags != 0) return "flags " + std::to_string(h.flags);
  // Checked on the raw bytes, which readUndecodedReply() keeps beside the decoded header.
  for (size_t i = 44; i < kDatagramHeaderSize; ++i) {
    if (reply.headerBytes[i] != 0) return "reserved byte " + std::to_string(i) + " set";
  }
  return "";
}

bool ProtocolClient::closedWithoutReply(double timeoutSeconds) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(timeoutSeconds * 1000)) <= 0) return false;
  // One byte is enough to tell: if it arrives, the peer did answer, and the byte is gone from the
  // stream.
  uint8_t byte;
  const ssize_t k = ::recv(fd_, &byte, 1, 0);
  return k == 0 || (k < 0 && errno == ECONNRESET);
}

}  // namespace ha::test
