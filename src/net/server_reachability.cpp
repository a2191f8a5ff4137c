/*
 * Chooses how to test a host by its form: a literal address goes to the caller's ping as it
 * stands, a Bonjour name is settled by its resolution alone, and other names are turned into a
 * numeric address first. A missing or empty host, or a name without an address, gives false
 * without a ping.
 */
#include "net/server_reachability.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "base/string_additions.h"
#include "net/bonjour_service_resolution.h"

namespace ha {
namespace {

// The first address of a host name as text, IPv4 before IPv6.
std::optional<std::string> firstAddressOf(const std::string& host) {
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing an address once per type; no socket is
    // opened here.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
    const bool ok = ::inet_ntop(family, raw, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (ok) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

double reachabilityTimeout(std::optional<double> configuredSeconds) {
  return configuredSeconds && *configuredSeconds >= 1 ? *configuredSeconds : 10;
}

bool isServerHostAvailable(const std::optional<std::string>& host, double timeoutSeconds, const HostPinger& ping) {
  if (!host || host->empty()) return false;
  // The fraction is cut off for the ping only: 2.9 pings for 2 seconds, while the Bonjour
  // resolution gets the full 2.9.
  const int waitSeconds = int(timeoutSeconds);
  if (isIPAddressStr(*host)) return ping(*host, waitSeconds);
  if (auto service = bonjourServiceForLocalHost(*host)) return resolveBonjourService(*service, timeoutSeconds);
  auto address = firstAddressOf(*host);
  return address && ping(*address, waitSeconds);
}

}  // namespace ha
