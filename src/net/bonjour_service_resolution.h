#pragma once
// Whether a server named by a ".local" host answers as a Bonjour service: the host name
// stands for a service (its first label the name, the labels between the first and
// "local" the type), which is resolved through the Avahi daemon. With no daemon, or no
// bus, the service is simply not found when the time is up.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

struct BonjourServiceName {
  std::string name;    // "Office"
  std::string type;    // "_afpovertcp._tcp." (each label followed by "."), "" for a two-label host
  std::string domain;  // "local."
  friend bool operator==(const BonjourServiceName&, const BonjourServiceName&) = default;
};

// "Office._afpovertcp._tcp.local" → {"Office", "_afpovertcp._tcp.", "local."}; none for a
// host that does not end in ".local".
std::optional<BonjourServiceName> bonjourServiceForLocalHost(std::string_view host);

// Resolves the service; true once the daemon resolved it to an address within
// `timeoutSeconds`, false when it failed or the time ran out. Runs on the calling thread.
bool resolveBonjourService(const BonjourServiceName& service, double timeoutSeconds);

}  // namespace ha
