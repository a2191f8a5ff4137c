/*
 * Gives the process a network namespace with its own loopback by unsharing and then raising the
 * interface, which is down in a new namespace.
 */
#include "support/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace ha::test {

bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // The current flags are read first and IFF_UP added to them, since SIOCSIFFLAGS sets the whole
    // word.
    request.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

bool enterPrivateNetworkNamespace() {
  static std::once_flag once;
  static bool entered = false;
  // The first outcome stands for the whole process: a refused attempt is not repeated.
  std::call_once(once, [] { entered = ::unshare(CLONE_NEWNET) == 0 && bringLoopbackUp(); });
  return entered;
}

void PrivateNetworkEnvironment::SetUp() { enterPrivateNetworkNamespace(); }

}  // namespace ha::test
