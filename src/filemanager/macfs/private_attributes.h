#pragma once
// The agent's own metadata of an item, kept in extended attributes of the trusted
// namespace (only a process with CAP_SYS_ADMIN reads or writes them; no listing under client
// names shows them). Symbolic links can hold them too.
namespace ha::macfs {

// The full flag word of the client (u32, little-endian), beside the inode flags.
inline constexpr const char* kPrivateFlagsAttribute = "trusted.halvoagent.flags";
// The creation and backup dates the client set (12 bytes: i64 seconds, u32 nanoseconds).
inline constexpr const char* kPrivateCreatedAttribute = "trusted.halvoagent.created";
inline constexpr const char* kPrivateBackupAttribute = "trusted.halvoagent.backup";
// A symbolic link's own Finder info (32 bytes).
inline constexpr const char* kPrivateFinderInfoAttribute = "trusted.halvoagent.finderinfo";
// The Finder info of every other item, under the client's attribute name.
inline constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";

}  // namespace ha::macfs
