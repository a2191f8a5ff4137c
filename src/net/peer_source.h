#pragma once
// The source a peer connects from, as the limits before login count it: an IPv4 address
// (also when it arrives IPv4-mapped), an IPv6 /64 (one host usually owns a whole /64, so
// counting its single addresses would let it pick a fresh one per connection), or the
// text itself for anything else (a Unix-domain socket path).
#include <string>
#include <string_view>

namespace ha {

std::string peerSourceKey(std::string_view numericAddress);

}  // namespace ha
