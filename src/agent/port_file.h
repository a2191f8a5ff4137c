#pragma once
// The port file ".ha_running_port" in the shared support folder: the listening port as
// decimal text, no line end, 0644. It exists exactly while the agent listens, so a file
// found at start-up means the last run ended without shutting down.
#include <cstdint>
#include <string>

namespace ha {

inline constexpr const char* kPortFileName = ".ha_running_port";

// Writes the port (atomically, by rename), or removes the file for 0. False on failure.
[[nodiscard]] bool writePortNumberSemaphore(const std::string& supportFolder, int32_t port);
// The leading decimal integer of the file; 0 when it is missing or unreadable.
int32_t readPortNumberSemaphore(const std::string& supportFolder);

}  // namespace ha
