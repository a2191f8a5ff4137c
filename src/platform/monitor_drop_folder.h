#pragma once
// The folder inside the shared support folder where the monitor, running as a user, hands
// files to the agent (sticky, writable by all), and the names of those files.
namespace ha {

inline constexpr const char* kMonitorDropFolderName = "monitor";
// The computer icon (TIFF) that the agent hands its clients.
inline constexpr const char* kComputerIconFileName = ".computerIcon";

}  // namespace ha
