#pragma once
// The shared support folder holds the agent's files (status, port, recent lists: 0644, read
// by the settings application and the monitor) and the snapshot store (0600). Only root
// writes in it (0755). What the monitor, running as a user, hands to the agent goes into a
// sticky subfolder that anyone may write; the agent reads from there only regular files,
// never through a symbolic link, and never more than a cap.
#include <cstddef>
#include <optional>
#include <string>

#include "base/value.h"
#include "platform/monitor_drop_folder.h"

namespace ha {

inline constexpr const char* kSnapshotStoreFileName = ".har_snapshots.data";
// Locked by the running agent for its whole life (it holds the agent's process ID).
inline constexpr const char* kAgentLockFileName = ".ha_agent.lock";
// The change journals of the volumes, one folder each (0700).
inline constexpr const char* kChangeJournalFolderName = "journal";

// Makes the folder (0755) and its sticky drop subfolder (01777). False when either cannot
// be made or is not a folder.
bool prepareSupportFolder(const std::string& folder);
std::string monitorDropFolder(const std::string& supportFolder);
// A file of the drop folder: nothing when it is missing, a symbolic link, not a regular
// file, or larger than maxBytes.
std::optional<Bytes> readMonitorFile(const std::string& supportFolder, const std::string& name, size_t maxBytes);

}  // namespace ha
