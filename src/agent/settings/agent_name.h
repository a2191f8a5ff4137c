#pragma once
// The agent's service name when none is stored: the agent publishes it and the settings
// application shows it, so both make it alike.
#include <optional>
#include <string>
#include <vector>

namespace ha {

// The host's IPv4 addresses as text, in interface order.
std::vector<std::string> hostIPv4Addresses();

// "HalvoAgent@<computer name>", else "HalvoAgent@<first address of four dotted parts other
// than 127.0.0.1>", else "127.0.0.1".
std::string defaultAgentName(const std::optional<std::string>& computerName,
                             const std::vector<std::string>& hostAddresses);

}  // namespace ha
