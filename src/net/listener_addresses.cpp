/*
 * Gathers interface addresses from the system, then orders them and picks a primary one. The two
 * steps are separate functions joined only by a list of strings: choosing makes no system call, so
 * its result depends on its arguments alone.
 */
#include "net/listener_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace ha {

namespace {

bool isIPv4(const std::string& address) { return address.find(':') == std::string::npos; }

}  // namespace

std::vector<std::string> reachableInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have a null ifa_addr, so that is tested before sa_family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a)) continue;
      inet_ntop(AF_INET6, &a, text, sizeof text);
    } else {
      continue;
    }
    // Two interfaces may hold the same address; the first one listed keeps its place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

ListenerAddresses chooseListenerAddresses(const std::optional<std::string>& hostAddress,
                                          const std::vector<std::string>& interfaceAddresses) {
  ListenerAddresses chosen;
  chosen.all = interfaceAddresses;
  // Stable, so the given order survives within each family: v6a, v4a, v6b, v4b becomes v4a, v4b,
  // v6a, v6b.
  std::stable_partition(chosen.all.begin(), chosen.all.end(), isIPv4);
  if (hostAddress && std::find(chosen.all.begin(), chosen.all.end(), *hostAddress) != chosen.all.end())
    chosen.primary = *hostAddress;
  else if (!chosen.all.empty())
    chosen.primary = chosen.all.front();
  else
    chosen.primary = hostAddress.value_or("<unknown>");
  return chosen;
}

}  // namespace ha
