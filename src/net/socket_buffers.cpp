/*
 * Works out whether doubling a TCP buffer gains anything over the kernel's auto-tuning, from the
 * limits under /proc.
 */
#include "net/socket_buffers.h"

#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace ha {

std::optional<long> parseAutoTuningCeiling(std::string_view text) {
  long values[3] = {};
  size_t found = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (found < 3 && p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // from_chars skips no blanks itself, and a number too large for long fails the whole line.
    auto [next, error] = std::from_chars(p, end, values[found]);
    if (error != std::errc() || next == p) return std::nullopt;
    ++found;
    p = next;
  }
  if (found < 3 || values[2] <= 0) return std::nullopt;
  return values[2];
}

std::optional<long> tcpAutoTuningCeiling(int option) {
  const char* path = option == SO_RCVBUF ? "/proc/sys/net/ipv4/tcp_rmem" : "/proc/sys/net/ipv4/tcp_wmem";
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return parseAutoTuningCeiling(line);
}

std::optional<int> enlargedTcpBufferRequest(int current, std::optional<long> ceiling) {
  if (current <= 0 || !ceiling) return std::nullopt;
  const long request = 2L * current;
  // With 87380 bytes the request is 174760, which the kernel keeps as 349520: below a ceiling of
  // 6291456 nothing is set, above one of 300000 the request is 174760.
  if (2 * request <= *ceiling) return std::nullopt;
  return request > long(INT32_MAX) ? INT32_MAX : int(request);
}

}  // namespace ha
