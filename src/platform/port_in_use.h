#pragma once
// Whether a TCP port is taken on this machine, as the start check of the settings
// application and the monitor asks before the agent is started on a fixed port.
#include <cstdint>

namespace ha {

// Binds an IPv6 TCP socket that also accepts IPv4 (IPV6_V6ONLY off) to the port on the any
// address, without any reuse option, and closes it again. In use exactly when the bind
// fails with EADDRINUSE: another reason (no IPv6, no right to a port below 1024 as a user)
// says nothing about the port, and the agent starting as root may well have it.
bool portInUse(int32_t port);

}  // namespace ha
