#pragma once
// The overflow store of resource forks: a fork larger than the volume lets the attribute
// user.com.apple.ResourceFork hold (or any fork, on a volume without user attributes)
// lives in a file of a root-only folder at the root of its volume's mount, named by the
// item's file handle. A handle names the inode, so the
// fork follows the item through renames and hard links and survives a remount; the item's
// private attribute kResourceForkOverflowAttribute says that its fork is kept there. A
// volume whose items cannot hold that attribute (none at all) or whose handles do not lead
// back to their items (FUSE without export support) keeps nothing here (ENOTSUP). The
// folder is hidden from listings and valences (isOverflowStoreEntry). Internal to macfs/:
// failures leave errno set.
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::macfs::overflow {

// The folder's name at the root of a mount.
inline constexpr const char* kStoreFolderName = ".HalvoAgentForks";

// Whether the item holds the overflow marker (false on any failure).
bool isMarked(const std::string& path);
// The fork kept for the item; none (errno set) when it cannot be read.
std::optional<Bytes> read(const std::string& path);
// The size of the kept fork and the bytes it occupies.
bool sizes(const std::string& path, uint64_t* logical, uint64_t* physical);
// Replaces the kept fork with `value` (atomically) and marks the item.
[[nodiscard]] bool write(const std::string& path, const Bytes& value);
// Forgets the kept fork and the marker; true when there was none to forget.
[[nodiscard]] bool remove(const std::string& path);
// Removes every kept fork of the volume mounted at `mountPoint` whose item is gone (its
// handle answers ESTALE). Returns how many were removed.
int sweep(const std::string& mountPoint);
// unlinkat(folder, name, 0), which also forgets the kept fork when the entry was the last
// link of a marked file (a removed item's fork would otherwise stay until the next sweep).
[[nodiscard]] int unlinkKeepingNoFork(int folder, const char* name);
// Whether `name` read in the folder `dirfd` is the store's folder at a mount root.
bool isOverflowStoreEntry(int dirfd, const char* name);

}  // namespace ha::macfs::overflow
