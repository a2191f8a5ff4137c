#pragma once
// The addresses a listener tells about (the status file's primary address and address list).
// A host name often resolves to nothing on Linux (no entry in /etc/hosts, no DNS) or to a
// loopback address (Debian's 127.0.1.1), so the interfaces decide: every address of an
// interface that is up, but loopback and IPv6 link-local ones, which no client on another
// machine reaches (a link-local address only with a zone). Documentation and unique-local
// ranges (192.0.2.0/24, fd00::/8) are ordinary addresses here: a test network or a private
// one is where they are in use.
#include <optional>
#include <string>
#include <vector>

namespace ha {

struct ListenerAddresses {
  std::string primary;             // "<unknown>" when there is none
  std::vector<std::string> all;    // IPv4 addresses first, each once
};

// This machine's interface addresses as above, in the order the system lists them.
std::vector<std::string> reachableInterfaceAddresses();

// The primary address: the host name's address when an interface holds it, else the first
// IPv4 interface address, else the first IPv6 one, else what the host name (or "localhost")
// resolved to, loopback or not.
ListenerAddresses chooseListenerAddresses(const std::optional<std::string>& hostAddress,
                                          const std::vector<std::string>& interfaceAddresses);

}  // namespace ha
