/*
 * Finds out whether a port is taken by trying to bind it; the socket is closed on return.
 */
#include "platform/port_in_use.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace ha {

bool portInUse(int32_t port) {
  // Keeps the cast to uint16_t below from wrapping: 65616 would test port 80.
  if (port < 0 || port > 65535) return false;
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int off = 0;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(uint16_t(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return false;
  return errno == EADDRINUSE;
}

}  // namespace ha
