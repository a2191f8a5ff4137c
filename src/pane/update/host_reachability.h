#pragma once
// Whether a host can be reached from here at all: its name resolves and the system has a
// route to one of its addresses (a UDP socket connects; nothing is sent).
#include <string>

namespace ha {

bool hostIsReachable(const std::string& host);

// The host of an address ("https://host:port/path" -> "host"); "" when there is none.
std::string hostOfAddress(const std::string& address);

}  // namespace ha
