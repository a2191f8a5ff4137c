#pragma once
// Sizes of the enlarged socket buffers ("large socket buffers" of a connection).
//
// On Linux, setting SO_SNDBUF or SO_RCVBUF on a TCP socket switches the kernel's buffer
// auto-tuning off for that socket for good: the buffer stays at the size given, and a
// doubled default (a 64 KiB send buffer) stalls every bulk transfer on delayed ACKs. So a
// TCP buffer is enlarged only when the size asked for lies beyond what auto-tuning reaches
// by itself (the third field of tcp_wmem / tcp_rmem); otherwise it is left to the kernel.
// Unix-domain sockets have no auto-tuning and are always enlarged.
#include <optional>
#include <string_view>

namespace ha {

// The auto-tuning ceiling of SO_RCVBUF (tcp_rmem) or SO_SNDBUF (tcp_wmem) of this network
// namespace in bytes; nothing when it cannot be read.
std::optional<long> tcpAutoTuningCeiling(int option);

// The third number of a tcp_rmem / tcp_wmem line ("4096 131072 6291456"); nothing when the
// text has fewer than three numbers.
std::optional<long> parseAutoTuningCeiling(std::string_view text);

// The size to set for a TCP buffer of `current` bytes (as getsockopt reports it) to be
// doubled, or nothing when the kernel's auto-tuning reaches that size anyway (or the
// ceiling is unknown, which keeps the kernel's behaviour). The kernel keeps twice the size
// it is given, so that is what is compared.
std::optional<int> enlargedTcpBufferRequest(int current, std::optional<long> ceiling);

}  // namespace ha
