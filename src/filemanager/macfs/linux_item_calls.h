#pragma once
// Pieces of the Linux store shared by its per-path calls and its reads relative to an open
// folder (linux_entry_facts.cpp), so that both give the same answers. Internal to macfs/.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/file_handle_room.h"
#include "filemanager/macfs/metadata.h"

namespace ha::macfs {

// How an item's own status is asked (a final link described, never followed).
inline constexpr int kItemStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
inline constexpr unsigned kItemStatxMask = STATX_BASIC_STATS | STATX_BTIME;

ItemStatus itemStatusOf(const struct statx& x);

// The value of one attribute of the item, at most `most` bytes; nothing when absent.
using AttributeReader = std::function<std::optional<Bytes>(const char* name, size_t most)>;

// The item's own metadata (LinkMode::Link) from its status and the names of its
// attributes (nothing: they could not be listed, so every attribute is read).
ItemMetadata metadataOf(const struct statx& x, const std::optional<std::vector<std::string>>& names,
                        const AttributeReader& read);

// The client's flag word from the stored word and the inode flags statx reports.
uint32_t reconciledFlags(uint32_t storedWord, uint32_t mode, uint64_t attributes, uint64_t supported);

// userAccess() of `name` relative to `dirfd`. With the item's mode known, the bits are first
// asked together (one call grants all of them or none), and one by one only when refused.
struct UserAccessAsk {
  int dirfd = AT_FDCWD;
  const char* name = "";
  std::optional<uint32_t> mode;  // type and permission bits
  // The item is no mount and its file system leaves access to the generic check
  // (LinuxFolderCursor::accessFollowsMode).
  bool executeFollowsMode = false;
};
Result<uint8_t> userAccessAt(const UserAccessAsk& ask);

// The file handle of `name` relative to `dirfd` (name_to_handle_at with `flags`); none where
// the file system gives none.
std::optional<FileHandle> handleAt(int dirfd, const char* name, int flags);

}  // namespace ha::macfs
