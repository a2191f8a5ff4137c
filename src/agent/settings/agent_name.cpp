/*
 * Collects the host's IPv4 addresses and picks a default service name. The choice works only on
 * its arguments and asks the system nothing, so equal inputs give equal names.
 */
#include "agent/settings/agent_name.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace ha {

namespace {
constexpr const char* kAgentNamePrefix = "HalvoAgent@";
}  // namespace

std::vector<std::string> hostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string defaultAgentName(const std::optional<std::string>& computerName,
                             const std::vector<std::string>& hostAddresses) {
  if (computerName && !computerName->empty()) return kAgentNamePrefix + *computerName;
  for (const auto& address : hostAddresses)
    if (std::count(address.begin(), address.end(), '.') == 3 && address != "127.0.0.1")
      return kAgentNamePrefix + address;
  // Reached with an empty list too, which is also what a failed address lookup yields.
  return "127.0.0.1";
}

}  // namespace ha
