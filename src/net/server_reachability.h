#pragma once
// Whether the server a volume's URL names answers. An address is pinged; a host ending in
// ".local" is resolved as the Bonjour service it stands for (bonjour_service_resolution.h)
// and not pinged; any other host name is looked up and its first address pinged. The ping
// itself is the caller's (an ICMP echo with one request and the given wait).
#include <functional>
#include <optional>
#include <string>

namespace ha {

// Answers whether `address` answered within `waitSeconds`.
using HostPinger = std::function<bool(const std::string& address, int waitSeconds)>;

// The time-out of a reachability test: the configured seconds, 10 when there are none or
// fewer than 1.
double reachabilityTimeout(std::optional<double> configuredSeconds);

// `host`: the host of the URL, none when it has none (not available). The ping waits the
// time-out's whole seconds.
bool isServerHostAvailable(const std::optional<std::string>& host, double timeoutSeconds, const HostPinger& ping);

}  // namespace ha
