#pragma once
// Addresses as people know them, for the texts the agent and the monitor show.
#include <string>

namespace ha {

// An IPv4 client reached over a dual-stack listener ("::ffff:127.0.0.1") in its IPv4 form;
// any other text unchanged.
std::string displayAddress(const std::string& address);

}  // namespace ha
