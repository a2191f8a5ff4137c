#pragma once
// Whether a volume honours file owners and permissions. Linux cannot be told to ignore them
// on a volume, nor to honour them where its file system keeps none, so no tool runs. The
// file systems that keep a Unix owner and mode for every item honour them (ext2/3/4, xfs,
// btrfs, f2fs, jfs, reiserfs, nilfs2, bcachefs, zfs, tmpfs); others show every item with the
// owner and mode their mount options give (FAT, exFAT natively or over FUSE, NTFS, ISO 9660,
// UDF, network and FUSE volumes). Enabling answers 0 for the mount point of a volume that
// honours owners (nothing to do) and 1 (not possible) for any other path, logging once why
// for a mount point that cannot; disabling always answers 1. 16-bit answers, as the
// platform's tool status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// Whether a file system of this type (as the mount table names it) keeps owners.
bool fileSystemHonoursOwners(std::string_view fsType);

Outcome<int32_t> enablePermissionsOnVolume(VLFileManager& fm, macfs::Store& store,
                                           const std::optional<std::string>& volume);
Outcome<int32_t> disablePermissionsOnVolume(VLFileManager& fm, macfs::Store& store,
                                            const std::optional<std::string>& volume);

}  // namespace ha::ops
