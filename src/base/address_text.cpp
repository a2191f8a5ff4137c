/*
 * Turns an IPv4-mapped IPv6 address into dotted IPv4 text by formatting the last four of its
 * sixteen bytes.
 */
#include "base/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ha {

std::string displayAddress(const std::string& address) {
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return address;
  char v4[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) ? std::string(v4) : address;
}

}  // namespace ha
