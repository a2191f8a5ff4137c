/*
 * Resolves a host name and tries its addresses in turn until one accepts a UDP connect.
 */
#include "pane/update/host_reachability.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/ddns/url_text.h"

namespace ha {

bool hostIsReachable(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  // Datagram entries keep connect local; with stream entries it would open real connections and
  // could block.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return false;
  bool reachable = false;
  for (addrinfo* a = found; a && !reachable; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // An address family this system lacks is skipped, and the next address gets its turn.
    if (fd < 0) continue;
    reachable = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  freeaddrinfo(found);
  return reachable;
}

std::string hostOfAddress(const std::string& address) {
  auto parts = urlParts(address);
  return parts ? parts->host : std::string();
}

}  // namespace ha
