#pragma once
// A reachability ping: ICMP echo requests to one IPv4 host, counting the echo replies meant
// for this process. The socket is an unprivileged ICMP datagram socket where the process's
// group lies in net.ipv4.ping_group_range, else a raw ICMP socket that lets only echo
// replies through (CAP_NET_RAW); without either the ping fails with 1.
//
// On a datagram socket the kernel owns the identifier and hands over only replies to this
// socket, without the IP header: a reply counts when it is an echo reply carrying the
// request's sequence. On a raw socket every echo reply arrives with its IP header: it
// counts when its identifier is the low 16 bits of the process ID.
//
// Results are 0 or an error number: 22 bad arguments, 65 unknown host (nothing is sent),
// 46 no ICMP protocol, 1 no socket, else the failing call's errno (the platform's
// numbering). Blocking; each receive waits at most 1 s.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ha {

inline constexpr size_t kEchoRequestSize = 48;

// Which kind of socket a ping uses.
enum class PingSocketKind : uint8_t { Datagram, Raw };

// Sends `count` echo requests to `host` (a dotted address or a name) and waits up to
// `waitSeconds` after each (one receive with `singleReceive`); `*replies` grows by one per
// request that got its reply.
int SimplePing(const char* host, int count, int waitSeconds, bool singleReceive, int* replies);

// The socket of a ping. `host` and `length` are not used. `*kind` says which was made.
int CreateSocketForCommunicationWithHost(const char* host, size_t length, int* descriptor,
                                         PingSocketKind* kind = nullptr);

// The 48-byte echo request with `sequence` and `identifier` (host order), the send time at
// byte 32 and its Internet checksum.
void BuildEchoRequest(uint8_t out[kEchoRequestSize], uint16_t identifier, uint16_t sequence);
uint16_t InternetChecksum(const uint8_t* bytes, size_t length);

int CreateAndSendICMPPacket(const sockaddr_in& destination, uint16_t sequence, int descriptor);

// Whether a received datagram is the reply this process waits for (see above).
bool IsEchoReplyForUs(const uint8_t* datagram, size_t length, PingSocketKind kind, pid_t pid, uint16_t sequence);

// Receives until a reply for `sequence` came and `waitSeconds` passed, or once with
// `singleReceive`. A receive that times out is no error; another receive error ends the
// wait with 0.
int WaitAndPrintICMPs(int descriptor, int waitSeconds, bool singleReceive, bool* replied, uint16_t sequence = 0);

}  // namespace ha
