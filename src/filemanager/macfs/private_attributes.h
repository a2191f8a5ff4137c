#pragma once
// The agent's own metadata of an item, kept in extended attributes of the trusted
// namespace (only a process with CAP_SYS_ADMIN reads or writes them; no listing under client
// names shows them). Symbolic links can hold them too.
namespace ha::macfs {

// The full flag word of the client (u32, little-endian), beside the inode flags.
inline constexpr const char* kPrivateFlagsAttribute = "trusted.halvoagent.flags";

}  // namespace ha::macfs
