// The client role: address resolution and connects with a time-out budget.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "base/darwin_errno.h"
#include "base/string_additions.h"
#include "net/object_lock.h"
#include "net/socket_connection.h"
#include "net/socket_internal.h"

using ha::ObjectLock;

namespace {

// The current flags are read first so that only O_NONBLOCK changes.
bool setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// An IPv6 text with an optional "%scope": "%n" (n != 0) sets the scope, a suffix beginning
// with "0" is dropped, anything else is left in and makes the address invalid.
std::optional<sockaddr_in6> parseIPv6(std::string text, uint16_t port) {
  // "fe80::1%3" gives scope 3 and the text "fe80::1". "%03" is dropped with the scope left at 0,
  // and "%eth0" stays in the text, where inet_pton refuses it.
  uint32_t scope = 0;
  if (size_t percent = text.find('%'); percent != std::string::npos) {
    const std::string suffix = text.substr(percent + 1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(suffix.c_str(), &end, 10);
    if (!suffix.empty() && suffix[0] == '0') {
      text.erase(percent);
    } else if (!suffix.empty() && end && *end == '\0' && n != 0) {
      scope = uint32_t(n);
      text.erase(percent);
    }
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  if (inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) return std::nullopt;
  return a;
}

}  // namespace

// Paths and numeric addresses come back unchanged; a name gives the first address the resolver
// lists, IPv4 or IPv6. Nothing is returned when the lookup fails. connectToHost calls this with
// the object lock already held, so that lock must be reentrant.
std::optional<std::string> VLNSocketConnection::resolveServerAddress(const std::string& host) {
  ObjectLock lock(*this);
  in6_addr probe6;
  in_addr probe4;
  if (!host.empty() && host[0] == '/') return host;
  if (ha::isIPAddressStr(host) || inet_pton(AF_INET, host.c_str(), &probe4) == 1 ||
      inet_pton(AF_INET6, host.c_str(), &probe6) == 1) {
    return host;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> result;
  char text[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) {
      result = std::string(text);
      // A link-local address is no use without its interface, so the scope travels in the text, as
      // in "fe80::1%3", and parseIPv6 reads it back.
      if (a->sin6_scope_id != 0) *result += "%" + std::to_string(a->sin6_scope_id);
    }
  } else if (found->ai_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) result = std::string(text);
  }
  ::freeaddrinfo(found);
  return result;
}

// Waits for a non-blocking connect in slices of at most 1 s; each slice costs one second of
// the budget however long it took. True once the socket reports no pending error.
bool VLNSocketConnection::waitForConnect(int fd, double& budget) {
  // A budget of 2.5 gives slices of 1, 1 and 0.5 seconds. The caller's variable is counted down,
  // so a second wait gets only what the first left.
  while (budget > 0) {
    const double slice = std::min(1.0, budget);
    budget -= 1.0;
    if (ha::waitForDescriptor(fd, POLLOUT, slice)) {
      int pending = 0;
      socklen_t len = sizeof pending;
      // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
      if (pending == 0) return true;
      errno = pending;
      return false;
    }
    if (stopConnect_.load()) return false;
  }
  // The caller builds its failure from errno, so running out of budget has to set it.
  errno = ETIMEDOUT;
  return false;
}

// Makes one connection attempt to a numeric address, where a colon selects IPv6. The descriptor is
// closed here if the connect fails; after that point finishClientConnect hands it to the object.
ha::SocketStatus VLNSocketConnection::connectTcpAttempt(const std::string& address, uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage target{};
  socklen_t targetLength;
  if (v6) {
    auto parsed = parseIPv6(address, port);
    if (!parsed) {
      return ha::SocketStatus::failed(ha::kDarwinEINVAL, "IPv6 address creation failed");
    }
    std::memcpy(&target, &*parsed, sizeof *parsed);
    targetLength = sizeof *parsed;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(target);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      return ha::SocketStatus::failed(ha::kDarwinEINVAL, "IP address creation failed");
    }
    targetLength = sizeof a;
  }
  // Non-blocking, so that connect returns at once and waitForConnect can keep to the time-out and
  // notice a stop.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ha::errnoFailure(v6 ? "IPv6 socket creation failed" : "Socket creation failed");
  const int nodelay = useDelayedACK() ? 0 : 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  // Set before the connect because TCP settles its window scaling during the handshake.
  if (largeSocketBuffers()) setSocketBuffers(fd, false);

  // Shared by both calls of the lambda: if the first used it up, the second connect is still
  // issued but not waited for.
  double budget = connectionTimeout();
  auto attempt = [&] {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) == 0) return true;
    // EALREADY is what a repeated connect reports while the earlier one is still under way, so it
    // joins the wait.
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) return false;
    return waitForConnect(fd, budget);
  };
  bool ok = attempt();
  // An IPv6 connect that did not complete is issued once more on the same socket.
  if (!ok && v6 && !stopConnect_.load() && errno != ECONNREFUSED) ok = attempt();
  if (!ok) {
    // Taken before the close, which may change errno.
    auto failure = ha::errnoFailure(v6 ? "IPv6 connection attempt failed" : "Connection attempt failed");
    ha::closeDescriptor(fd);
    return failure;
  }
  return finishClientConnect(fd, port, address, std::nullopt);
}

// Turns a connected descriptor into the object's client connection. The descriptor is stored
// before the security session starts, so when that fails the connect methods clean up through
// closeConnection() rather than closing it themselves. The delegate hears of the connection only
// after security has succeeded.
ha::SocketStatus VLNSocketConnection::finishClientConnect(int fd, uint16_t port, const std::string& host,
                                                          std::optional<std::string> domainPath) {
  // Non-blocking mode served the timed TCP connect only; a domain socket arrives here blocking
  // already.
  setBlocking(fd, true);
  socketFD_ = fd;
  port_ = port;
  role_ = ha::kRoleClient.value;
  totalRxDataCount_ = 0;
  totalTxDataCount_ = 0;
  connected_ = true;
  {
    // Held for the two strings alone and released before the security session and the delegate are
    // called.
    std::lock_guard<std::mutex> g(fieldsMonitor_);
    hostString_ = host;
    domainSocketPath_ = std::move(domainPath);
  }
  configureConnectedSocket(fd);
  if (auto secured = startSecuritySession(*this); !secured) return secured;
  if (auto* d = socketDelegate()) d->establishedConnection(this);
  return {};
}

ha::SocketStatus VLNSocketConnection::connectToHost(const std::string& host, uint16_t port) {
  ObjectLock lock(*this);
  // Forgets a stop meant for an earlier connect; one that arrives from here on ends the attempts.
  stopConnect_ = false;
  abortIO_ = false;
  transmissionStallTimeStamp_.reset();
  // Returns before anything is marked in progress and without closeConnection(), so a connection
  // already in use is left alone.
  if (auto refused = refuseWhenRoleIsSet(); !refused) return refused;
  connectInProgress_ = true;
  // A stop before the first attempt is the only way to end with nothing tried.
  auto connected = ha::SocketStatus::failed(ha::kDarwinECANCELED, "Connect stopped");
  if (port == 0) {
    connected = ha::SocketStatus::failed(ha::kDarwinENOTSUP, "Cannot connect to port 0");
  } else {
    // Looked up once, so all attempts use the same address. With connectionRetries() at 2 there
    // are up to three attempts, each with a fresh time-out budget.
    const auto address = resolveServerAddress(host);
    // The host as asked for is what hostString keeps; the attempt uses the address.
    for (int attempt = 0; attempt <= connectionRetries() && !connected.ok() && !stopConnect_.load(); ++attempt) {
      // Another round could not change the lookup's result, so this ends the loop at once.
      if (!address) {
        connected = ha::SocketStatus::failed(ha::kDarwinEDESTADDRREQ, "Cannot resolve host address");
        break;
      }
      connected = connectTcpAttempt(*address, port);
    }
    if (connected) {
      std::lock_guard<std::mutex> g(fieldsMonitor_);
      // finishClientConnect stored the numeric address; the requested name replaces it here.
      hostString_ = host;
    }
  }
  connectInProgress_ = false;
  if (!connected) closeConnection();
  return connected;
}

// Connects once, with a blocking socket: neither the retries nor the time-out budget of the TCP
// path apply.
ha::SocketStatus VLNSocketConnection::connectToDomainSocketAtPath(const std::string& path) {
  ObjectLock lock(*this);
  stopConnect_ = false;
  abortIO_ = false;
  if (auto refused = refuseWhenRoleIsSet(); !refused) return refused;
  if (path.empty()) return ha::SocketStatus::failed(ha::kDarwinENOENT, "Empty domain socket path");
  if (path.size() >= ha::kDomainSocketPathCapacity) {
    return ha::SocketStatus::failed(ha::kDarwinENAMETOOLONG, "Domain socket path too long");
  }
  connectInProgress_ = true;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ha::SocketStatus connected;
  if (fd < 0) {
    connected = ha::errnoFailure("Domain socket creation failed");
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length check above bounds this copy, and the zeroed structure supplies the terminator
    // after the path.
    std::memcpy(address.sun_path, path.data(), path.size());
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      connected = ha::errnoFailure("Domain connection attempt failed");
      ha::closeDescriptor(fd);
    } else {
      // A domain socket has no port, so 0 is recorded, and the path serves as the host string too.
      connected = finishClientConnect(fd, 0, path, path);
    }
  }
  connectInProgress_ = false;
  if (!connected) closeConnection();
  return connected;
}
