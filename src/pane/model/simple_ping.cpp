/*
 * Sends ICMP echo requests to one IPv4 host and counts the requests that were answered. SimplePing
 * resolves the host, opens one socket for the whole run, then alternates sending a request and
 * waiting for its reply. The socket kind decides how a reply is recognised, so the wait asks the
 * descriptor for its kind instead of being told. Functions return 0 or an error number, and
 * whoever holds the descriptor closes it.
 */
#include "pane/model/simple_ping.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/darwin_errno.h"

namespace ha {

namespace {

constexpr int kBadArguments = 22;
constexpr int kUnknownHost = 65;
constexpr int kNoProtocol = 46;
constexpr int kNoSocket = 1;
constexpr int kReceiveBuffer = 51200;
constexpr size_t kReceiveMax = 2048;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

int lastError() {
  int e = lastDarwinErrno();
  // An error number of 0 would read as success to the callers, so it is replaced by a nonzero one.
  return e ? e : kNoSocket;
}

PingSocketKind kindOf(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
  // If the option cannot be read, `type` stays 0 and the socket is treated as a datagram socket.
  return type == SOCK_RAW ? PingSocketKind::Raw : PingSocketKind::Datagram;
}

bool resolve(const char* host, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // A dotted address is taken directly, without a name lookup. For a name, the first IPv4 address
  // found is used.
  if (::inet_pton(AF_INET, host, &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  out->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// A receive that runs into SO_RCVTIMEO fails with one of these.
bool timedOut(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

uint16_t InternetChecksum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t word;
    // Words are summed in the machine's byte order, and BuildEchoRequest stores the result the
    // same way, so no swapping is needed.
    std::memcpy(&word, bytes + i, 2);
    sum += word;
  }
  if (length & 1) sum += bytes[length - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries above 16 bits were folded back in before this: 0x1FFFE becomes 0xFFFE + 1 =
  // 0xFFFF, whose complement is 0.
  return uint16_t(~sum);
}

void BuildEchoRequest(uint8_t out[kEchoRequestSize], uint16_t identifier, uint16_t sequence) {
  // Clearing comes first: the checksum must be computed with its own field at zero, and the bytes
  // not set below must not hold stack contents.
  std::memset(out, 0, kEchoRequestSize);
  out[0] = kEchoRequest;
  std::memcpy(out + 4, &identifier, 2);
  std::memcpy(out + 6, &sequence, 2);
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const int64_t seconds = now.tv_sec;
  const int32_t micros = int32_t(now.tv_usec);
  std::memcpy(out + 32, &seconds, 8);
  std::memcpy(out + 40, &micros, 4);
  // This has to stay last, because a later change to the packet would make the checksum wrong.
  const uint16_t sum = InternetChecksum(out, kEchoRequestSize);
  std::memcpy(out + 2, &sum, 2);
}

int CreateSocketForCommunicationWithHost(const char*, size_t, int* descriptor, PingSocketKind* kind) {
  const protoent* icmp = ::getprotobyname("icmp");
  if (!icmp) return kNoProtocol;
  PingSocketKind made = PingSocketKind::Datagram;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, icmp->p_proto);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, icmp->p_proto);
    if (fd < 0) return kNoSocket;
    made = PingSocketKind::Raw;
    // A set bit blocks that ICMP type. ICMP_ECHOREPLY is 0, so ~(1 << 0) blocks each type the mask
    // covers except echo replies.
    icmp_filter onlyReplies{~(1u << ICMP_ECHOREPLY)};
    if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &onlyReplies, sizeof onlyReplies) != 0) {
      // The error is read before close, which may change errno.
      int e = lastError();
      ::close(fd);
      return e;
    }
  }
  int size = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval second{1, 0};
  // Without this timeout a receive could block forever and WaitAndPrintICMPs would not get to
  // check its clock, so a failure here is fatal. `*descriptor` is written only on success, and
  // from then on the caller owns it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) != 0) {
    int e = lastError();
    ::close(fd);
    return e;
  }
  *descriptor = fd;
  if (kind) *kind = made;
  return 0;
}

int CreateAndSendICMPPacket(const sockaddr_in& destination, uint16_t sequence, int descriptor) {
  uint8_t packet[kEchoRequestSize];
  // The identifier keeps the low 16 bits of the process ID, as IsEchoReplyForUs does: 70000
  // becomes 4464.
  BuildEchoRequest(packet, uint16_t(::getpid() & 0xFFFF), sequence);
  ssize_t sent = ::sendto(descriptor, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&destination),
                          sizeof destination);
  if (sent != ssize_t(sizeof packet)) return lastError();
  return 0;
}

bool IsEchoReplyForUs(const uint8_t* datagram, size_t length, PingSocketKind kind, pid_t pid, uint16_t sequence) {
  size_t at = 0;
  if (kind == PingSocketKind::Raw) {
    if (length < 1) return false;
    // The low four bits of the first IP byte give the header length in 32-bit words: 0x45 gives 5
    // * 4 = 20, so a raw reply then needs at least 68 bytes.
    at = size_t(datagram[0] & 0x0F) * 4;
  }
  // `length < at` is tested first, since the unsigned subtraction would otherwise wrap.
  if (length < at || length - at < kEchoRequestSize) return false;
  const uint8_t* icmp = datagram + at;
  if (icmp[0] != kEchoReply) return false;
  uint16_t field;
  if (kind == PingSocketKind::Datagram) {
    std::memcpy(&field, icmp + 6, 2);
    return field == sequence;
  }
  std::memcpy(&field, icmp + 4, 2);
  return field == uint16_t(pid & 0xFFFF);
}

int WaitAndPrintICMPs(int descriptor, int waitSeconds, bool singleReceive, bool* replied, uint16_t sequence) {
  if (waitSeconds <= 0 || !replied) return kBadArguments;
  *replied = false;
  const PingSocketKind kind = kindOf(descriptor);
  const pid_t pid = ::getpid();
  uint8_t buffer[kReceiveMax];
  timeval start{};
  bool started = false;
  for (;;) {
    ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
    // Saved at once, because gettimeofday below may change errno.
    const int receiveErrno = errno;
    // The clock starts when the first receive returns, not when the function is entered.
    if (!started) {
      if (::gettimeofday(&start, nullptr) != 0) return lastError();
      started = true;
    }
    if (got < 0 && !timedOut(receiveErrno)) return 0;
    // A reply sets the flag but does not end the loop; without `singleReceive`, receiving goes on
    // until the time is up.
    if (got > 0 && IsEchoReplyForUs(buffer, size_t(got), kind, pid, sequence)) *replied = true;
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0) return 0;
    long elapsed = long(now.tv_sec - start.tv_sec);
    // Counts whole seconds only: from 10.9 to 12.1 the difference of 2 drops to 1.
    if (now.tv_usec < start.tv_usec) --elapsed;
    if (elapsed >= waitSeconds || singleReceive) return 0;
  }
}

int SimplePing(const char* host, int count, int waitSeconds, bool singleReceive, int* replies) {
  if (!host || count <= 0 || waitSeconds <= 0) return kBadArguments;
  sockaddr_in destination;
  if (!resolve(host, &destination)) return kUnknownHost;
  int fd = -1;
  if (int e = CreateSocketForCommunicationWithHost(host, std::strlen(host), &fd); e != 0) return e;
  for (int i = 0; i < count; ++i) {
    // The sequence wraps to 0 after 65535.
    const uint16_t sequence = uint16_t(i);
    if (int e = CreateAndSendICMPPacket(destination, sequence, fd); e != 0) {
      std::perror("\nError: Unable to ping host");
      ::close(fd);
      return e;
    }
    bool replied = false;
    if (int e = WaitAndPrintICMPs(fd, waitSeconds, singleReceive, &replied, sequence); e != 0) {
      std::perror("\nError: Error waiting for packet response");
      ::close(fd);
      return e;
    }
    // `*replies` is added to and not reset, so the caller sets its start value; it may be null.
    // After a later error it still holds the replies counted so far.
    if (replied && replies) ++*replies;
  }
  ::close(fd);
  return 0;
}

}  // namespace ha
