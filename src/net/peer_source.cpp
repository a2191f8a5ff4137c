/*
 * Reduces a peer's numeric address to the text it is counted under.
 */
#include "net/peer_source.h"

#include <arpa/inet.h>

#include <cstring>

namespace ha {

std::string peerSourceKey(std::string_view numericAddress) {
  const std::string text(numericAddress);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // Checked before the cut to 64 bits: all mapped addresses have the same first 64 bits, so
    // every IPv4 peer would otherwise count as one source.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char v4[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
      return v4;
    }
    // Clears bytes 8 to 15, leaving the /64 prefix.
    std::memset(&v6.s6_addr[8], 0, 8);
    char prefix[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, prefix, sizeof prefix);
    return std::string(prefix) + "/64";
  }
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char canonical[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    return canonical;
  }
  return text;
}

}  // namespace ha
