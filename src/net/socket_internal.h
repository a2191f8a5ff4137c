#pragma once
// Helpers shared by the socket connection's implementation files.
#include <initializer_list>
#include <string>
#include <string_view>

namespace ha {

// Sends use MSG_NOSIGNAL; this covers writes that other layers (TLS) make on our sockets.
void ignoreSigpipeOnce();
// The Darwin errno of the failure just reported by the system; EIO when errno is 0.
int errnoCode();
// Each "%@" replaced by the next argument; nothing else interpreted.
std::string substitutePlaceholders(std::string_view text, std::initializer_list<std::string_view> arguments);
void closeDescriptor(int fd);
// poll for `events` up to `seconds`, retrying after signals: true when they arrived.
bool waitForDescriptor(int fd, short events, double seconds);

}  // namespace ha
