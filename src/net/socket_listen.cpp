// Listening and accepting: dual-stack TCP with an IPv4 fallback, Unix-domain sockets, and
// the listener's host information.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "net/listener_addresses.h"
#include "net/loopback_only.h"
#include "net/object_lock.h"
#include "net/socket_buffers.h"
#include "net/socket_connection.h"
#include "net/socket_internal.h"

using ha::ObjectLock;

namespace {

void setIntOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Every address family we accept from, widened to the IPv6 form (IPv4 peers as mapped
// addresses), as remoteAddressString reports them.
sockaddr_in6 widenToIPv6(const sockaddr_storage& peer) {
  sockaddr_in6 out{};
  if (peer.ss_family == AF_INET6) {
    std::memcpy(&out, &peer, sizeof out);
  } else if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    out.sin6_family = AF_INET6;
    // The port is already in network order and is copied as it is. FF in bytes 10 and 11, after
    // ten zero bytes, marks the mapped form; the IPv4 address fills bytes 12 to 15.
    out.sin6_port = v4.sin_port;
    out.sin6_addr.s6_addr[10] = 0xFF;
    out.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&out.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  }
  return out;
}

// accept(2) reports these for a connection that failed before we took it; the listener
// itself is fine.
bool isTransientAcceptError(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool isResourceAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::optional<in_addr> resolveIPv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

namespace ha {

}  // namespace ha

namespace ha {
namespace {
std::atomic<bool> gLoopbackOnly{false};
}  // namespace

// Read once at the start of listenOnTcpSocket, so a change affects listeners started later and
// leaves one already bound as it is.
void setTcpListenersOnLoopbackOnly(bool value) { gLoopbackOnly.store(value); }
bool tcpListenersOnLoopbackOnly() { return gLoopbackOnly.load(); }

}  // namespace ha

// Serialises listener startup, so that a port found free by testPortInUse is not taken by another
// startup in this process before it is bound. Take it before the object lock; it is not recursive,
// so code holding it must not call startListeningOnPort.
std::mutex& VLNSocketConnection::startupMutex() {
  static std::mutex* monitor = new std::mutex;  // lives to process end
  return *monitor;
}

// Probes by binding a throwaway socket to the wildcard address without reuse options, then closing
// it. Any bind failure counts as in use, including a port the process may not bind. The answer is
// a snapshot, which is why the range search keeps the startup mutex until it has bound.
bool VLNSocketConnection::testPortInUse(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = false;
  if (fd >= 0) {
    setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ha::closeDescriptor(fd);
  return !bound;
}

// Treats the receive and send buffers separately, starting from the size the system reports. With
// large buffers on, a domain socket asks for double and a TCP socket for what
// enlargedTcpBufferRequest returns, if anything; with them off, a TCP socket is left alone.
void VLNSocketConnection::setSocketBuffers(int fd, bool domainSocket) {
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) continue;
    if (largeSocketBuffers()) {
      if (domainSocket) {
        setIntOption(fd, SOL_SOCKET, option, size * 2);
      } else if (auto request = ha::enlargedTcpBufferRequest(size, ha::tcpAutoTuningCeiling(option))) {
        setIntOption(fd, SOL_SOCKET, option, *request);
      }
    } else if (domainSocket) {
      // Grow in steps until past 512 KiB or until the system stops granting more.
      while (size <= 524288) {
        // Linux stores twice the requested size, after capping the request at its maximum, so
        // progress is judged by reading the size back. Starting at 212992 with that same maximum,
        // a request for 221184 reads back as 425984; the next, for 434176, reads back the same, so
        // the loop stops.
        const int step = size + 8192;
        if (::setsockopt(fd, SOL_SOCKET, option, &step, sizeof step) != 0) break;
        int now = 0;
        len = sizeof now;
        if (::getsockopt(fd, SOL_SOCKET, option, &now, &len) != 0 || now <= size) break;
        size = now;
      }
    }
  }
}

// Returns -1 on failure; otherwise the caller owns the descriptor. It is non-blocking so that
// accept4 on an empty queue returns at once with EAGAIN instead of waiting with the object lock
// held.
int VLNSocketConnection::createListenerSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Dual stack whatever the system default: IPv4 clients arrive as IPv4-mapped addresses.
  const int off = 0;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    ha::closeDescriptor(fd);
    return -1;
  }
  return fd;
}

// Called with the object lock held and no role set. A failure can return with socketFD_ already
// stored; cleanup is left to listenOnPortWithMonitorHeld, which calls closeConnection().
ha::SocketStatus VLNSocketConnection::listenOnTcpSocket(uint16_t port) {
  const bool loopbackOnly = ha::tcpListenersOnLoopbackOnly();
  int family = loopbackOnly ? AF_INET : AF_INET6;
  int fd = createListenerSocket(family);
  if (fd < 0 && family == AF_INET6) {
    family = AF_INET;
    fd = createListenerSocket(AF_INET);
  }
  if (fd < 0) return ha::errnoFailure("Listener socket creation failed");
  socketFD_ = fd;
  if (largeSocketBuffers()) setSocketBuffers(fd, false);
  const int reuse = allowMultipleConnections() ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return ha::errnoFailure("Cannot specify socket address reuse option");
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0) {
    return ha::errnoFailure("Cannot specify socket port reuse option");
  }
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, useDelayedACK() ? 0 : 1);

  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(port);
    length = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return ha::errnoFailure("Cannot bind socket");
  if (::listen(fd, pendingConnectionLimit()) != 0) return ha::errnoFailure("Cannot start listening on socket");
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // Port 0 lets the system choose, so the real port is read back from the socket; if that fails,
  // port_ gets the requested number.
  uint16_t actual = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
    actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  }
  port_ = actual;
  listening_ = true;
  role_ = ha::kRoleListener.value;
  // Needs role_ set first, as it returns early for anything but a listener. It takes the object
  // lock again while this thread holds it, so that lock has to be re-entrant.
  refreshListenerIPInfo();
  return {};
}

ha::SocketStatus VLNSocketConnection::startListeningOnPort(uint16_t port) {
  std::lock_guard monitor(startupMutex());
  return listenOnPortWithMonitorHeld(port);
}

// The startup mutex must already be held. A status from refuseWhenRoleIsSet that tests false is
// the refusal; it returns before closeConnection(), so a connection already in use is not torn
// down.
ha::SocketStatus VLNSocketConnection::listenOnPortWithMonitorHeld(uint16_t port) {
  ObjectLock lock(*this);
  if (auto refused = refuseWhenRoleIsSet(); !refused) return refused;
  auto listened = listenOnTcpSocket(port);
  if (!listened) closeConnection();
  return listened;
}

ha::SocketStatus VLNSocketConnection::startListeningOnPortInRange(uint16_t first, uint16_t count) {
  std::lock_guard monitor(startupMutex());
  // The 32-bit counter lets the range run past 65535 without wrapping: first 65530 and count 10
  // tries 65530 to 65535 and ends. The first port that probes free settles the result, even if
  // listening on it then fails. A count of 0 gives EADDRINUSE.
  for (uint32_t p = first; p < uint32_t(first) + count && p <= 0xFFFF; ++p) {
    if (!testPortInUse(uint16_t(p))) return listenOnPortWithMonitorHeld(uint16_t(p));
  }
  return ha::SocketStatus::failed(ha::kDarwinEADDRINUSE);
}

ha::SocketStatus VLNSocketConnection::startListeningOnDomainSocketAtPath(const std::string& path) {
  std::lock_guard monitor(startupMutex());
  ObjectLock lock(*this);
  if (auto refused = refuseWhenRoleIsSet(); !refused) return refused;
  auto fail = [this](ha::SocketStatus failure) {
    closeConnection();
    return failure;
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ha::errnoFailure("Listener domain socket creation failed");
  socketFD_ = fd;
  setSocketBuffers(fd, true);
  if (int code = ha::safeBindUnixDomainSocket(fd, path); code != 0) {
    return fail(ha::SocketStatus::failed(code, "Cannot bind domain socket"));
  }
  if (::listen(fd, pendingConnectionLimit()) != 0) {
    // Built before unlink and closeConnection(), which can overwrite errno. The path is unlinked
    // because the bind above succeeded and left a socket file there.
    auto failure = ha::errnoFailure("Cannot start listening on domain socket");
    ::unlink(path.c_str());
    return fail(std::move(failure));
  }
  listening_ = true;
  port_ = 0;
  role_ = ha::kRoleListener.value;
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  listenerInfo_.reset();
  domainSocketPath_ = path;
  return {};
}

// Has three outcomes: a connection; null with a success status, when there is nothing to take for
// now; or null with a failure. Callers must therefore test the value as well as the status.
ha::SocketResult<std::shared_ptr<VLNSocketConnection>> VLNSocketConnection::acceptNewConnection() {
  ObjectLock lock(*this);
  if (!listening_.load()) return {nullptr, ha::SocketStatus::failed(ha::kDarwinENOTSUP, "Socket is not listening")};
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd;
  do {
    peerLength = sizeof peer;
    fd = ::accept4(socketFD_.load(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || isTransientAcceptError(e)) return {};
    if (isResourceAcceptError(e)) {
      // Out of descriptors or memory: the pending connection stays queued; pause so the
      // listener does not spin on it, and say so once per episode.
      if (!acceptBackingOff_) {
        ha::logError("Could not accept inbound connections (errno %d); backing off", ha::darwinErrno(e));
        acceptBackingOff_ = true;
      }
      std::this_thread::sleep_for(kAcceptBackoff);
      return {};
    }
    errno = e;
    return {nullptr, ha::errnoFailure("Could not accept inbound connections")};
  }
  acceptBackingOff_ = false;

  // The new connection starts as a copy of the listener, so the fields that describe the listener
  // are replaced below: descriptor, role, listening flag and domain path.
  auto accepted = std::dynamic_pointer_cast<VLNSocketConnection>(copy());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (peer.ss_family != AF_UNIX) setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, useDelayedACK() ? 0 : 1);
  {
    std::lock_guard<std::mutex> g(accepted->fieldsMonitor_);
    if (peer.ss_family == AF_UNIX) {
      // peerLength can be shorter than the structure, as an unnamed client has no path; taking the
      // smaller size bounds the copy.
      std::memcpy(&accepted->remoteClientPath_, &peer,
                  std::min<size_t>(peerLength, sizeof accepted->remoteClientPath_));
      accepted->remoteClientPath_.sun_family = AF_UNIX;
    } else {
      accepted->remoteClientAddress_ = widenToIPv6(peer);
    }
    accepted->domainSocketPath_.reset();
  }
  accepted->socketFD_ = fd;
  accepted->listening_ = false;
  accepted->role_ = ha::kRoleServer.value;
  accepted->connected_ = true;
  accepted->configureConnectedSocket(fd);

  // Comes before the delegate call, so the delegate hears only of connections whose security
  // session started; on failure the caller gets the reason and no connection.
  if (auto secured = startSecuritySession(*accepted); !secured) return {nullptr, std::move(secured)};
  if (auto* d = socketDelegate()) d->establishedConnection(accepted.get());
  return {std::move(accepted), {}};
}

void VLNSocketConnection::refreshListenerIPInfo() {
  ObjectLock lock(*this);
  if (role_.load() != ha::kRoleListener.value) return;
  char name[256] = {};
  std::string hostName;
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' && std::string(name) != ".local") {
    hostName = name;
  } else {
    hostName = "localhost";
  }
  std::optional<in_addr> primary = resolveIPv4(hostName);
  if (!primary && hostName != "localhost") primary = resolveIPv4("localhost");
  std::optional<std::string> hostAddress;
  if (primary) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*primary, text, sizeof text);
    hostAddress = text;
  }
  ha::ListenerAddresses chosen = ha::chooseListenerAddresses(hostAddress, ha::reachableInterfaceAddresses());

  ListenerInfo info;
  info.hostName = hostName;
  info.primaryAddress = std::move(chosen.primary);
  info.addresses = std::move(chosen.all);
  // Taken only for the assignment, so readers of the guarded fields do not wait for the name
  // lookups above.
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  listenerInfo_ = std::move(info);
}
