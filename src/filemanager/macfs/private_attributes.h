#pragma once
// The agent's own metadata of an item, kept in extended attributes of the trusted
// namespace (only a process with CAP_SYS_ADMIN reads or writes them; no listing under client
// names shows them). Symbolic links can hold them too. Every private name starts with
// kPrivatePrefix.
namespace ha::macfs {

inline constexpr const char* kPrivatePrefix = "trusted.halvoagent.";
// The full flag word of the client (u32, little-endian), beside the inode flags.
inline constexpr const char* kPrivateFlagsAttribute = "trusted.halvoagent.flags";
// The creation and backup dates the client set (12 bytes: i64 seconds, u32 nanoseconds).
inline constexpr const char* kPrivateCreatedAttribute = "trusted.halvoagent.created";
inline constexpr const char* kPrivateBackupAttribute = "trusted.halvoagent.backup";
// A symbolic link's own Finder info (32 bytes).
inline constexpr const char* kPrivateFinderInfoAttribute = "trusted.halvoagent.finderinfo";
// The access control list the client set, as its text (acl_text.h).
inline constexpr const char* kPrivateAclAttribute = "trusted.halvoagent.acl";
// A symbolic link's own attribute N under the client's names: this prefix, then N.
inline constexpr const char* kPrivateLinkAttributePrefix = "trusted.halvoagent.xattr.";

// The client's attribute N of every other item: this prefix, then N.
inline constexpr const char* kClientAttributePrefix = "user.";
// The Finder info of every other item, under the client's attribute name.
inline constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
// The resource fork, while it is kept in an attribute (resource_fork.h).
inline constexpr const char* kResourceForkAttribute = "user.com.apple.ResourceFork";
// Present (empty) when the resource fork is kept in the overflow store instead
// (resource_fork_overflow.h).
inline constexpr const char* kResourceForkOverflowAttribute = "trusted.halvoagent.rsrcoverflow";

}  // namespace ha::macfs
