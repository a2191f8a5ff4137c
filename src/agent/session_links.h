#pragma once
// The keys of a session's connection properties, and the part of a session that is no
// plain value: the links between the connections of a session pool.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class VLNCommandServerConnection;

namespace ha {

namespace sessionkey {
inline constexpr const char* kID = "sess_id";               // int32: the session number
inline constexpr const char* kGUID = "sess_guid";           // string: the session's key everywhere
inline constexpr const char* kStart = "sess_start";         // date
inline constexpr const char* kWakeAssert = "wakeAssert";    // uint32: the sleep assertion
inline constexpr const char* kLogout = "logout";            // bool: present once logged in
inline constexpr const char* kFileManager = "FileManager";  // object: the session's VLCoreFileManager
inline constexpr const char* kLinks = "sessionLinks";       // object: SessionLinks
inline constexpr const char* kLastError = "lastError";      // object: FileCommandLastError
inline constexpr const char* kCommandCount = "cmd_ct";      // on a pool parent: departed children's
inline constexpr const char* kTxCount = "tx_ct";
inline constexpr const char* kRxCount = "rx_ct";
inline constexpr const char* kReclaimBy = "reclaimBy";
// int64: bytes the session's socket had moved when it closed (a closed socket reads 0).
inline constexpr const char* kClosedRxCount = "closed_rx_ct";
inline constexpr const char* kClosedTxCount = "closed_tx_ct";
inline constexpr const char* kCertFile = "secCertFile";
inline constexpr const char* kKeyFile = "secKeyFile";
inline constexpr const char* kRemoteHost = "remote_host";
inline constexpr const char* kRemoteClient = "remote_client";
inline constexpr const char* kRemoteRole = "remote_role";
inline constexpr const char* kRemoteDescription = "remote_desc";
inline constexpr const char* kRemoteSummary = "remote_summary";
// The client's description of itself, in the order the record lists it.
inline constexpr const char* kClientDescriptionKeys[] = {kRemoteHost, kRemoteClient, kRemoteRole, kRemoteDescription,
                                                         kRemoteSummary};
}  // namespace sessionkey

// Pool membership of one connection, stored on it under sessionkey::kLinks. A parent lists
// its children and each child names its parent; the end of either session clears its links,
// so no pool outlives its sessions.
struct SessionLinks {
  std::mutex mutex;  // the connection's pool lock: guards both fields
  std::vector<std::shared_ptr<VLNCommandServerConnection>> pool;
  std::shared_ptr<VLNCommandServerConnection> parent;
};

// The last error of one connection's file commands: what a reply carries, 1009 reads and a
// command that reaches no operation answers again (frontend/last_error_rule.h). A session
// pool's connections share the front end but each keeps its own; only the connection's
// command thread touches it.
struct FileCommandLastError {
  int32_t code = 0;
};

}  // namespace ha
