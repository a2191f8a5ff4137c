#pragma once
// Helpers shared by the socket connection's implementation files.
#include <string>

#include "net/socket_status.h"

namespace ha {

// Sends use MSG_NOSIGNAL; this covers writes that other layers (TLS) make on our sockets.
void ignoreSigpipeOnce();
// The Darwin errno of the failure just reported by the system; EIO when errno is 0.
int errnoCode();
// The failure just reported by the system (errnoCode), with the reason for the log.
inline SocketStatus errnoFailure(std::string why) { return SocketStatus::failed(errnoCode(), std::move(why)); }
void closeDescriptor(int fd);
// poll for `events` up to `seconds`, retrying after signals: true when they arrived.
bool waitForDescriptor(int fd, short events, double seconds);

}  // namespace ha
