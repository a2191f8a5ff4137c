#pragma once
// Changing the attributes of one item by path, as the client's attribute dictionary names
// them. The front end reads the dictionary into this record; keys outside it are ignored.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// Finder flag of an item whose name extension the desktop hides.
inline constexpr uint16_t kFinderExtensionHidden = 0x0010;

struct AttributeChanges {
  // The first group decides the result: a failure stops everything after it.
  std::optional<uint32_t> permissions;        // NSFilePosixPermissions
  std::optional<macfs::Timestamp> modified;   // NSFileModificationDate
  std::optional<bool> extensionHidden;        // NSFileExtensionHidden
  std::optional<bool> immutable;              // NSFileImmutable (the user's immutable flag)
  // The others are tried one after the other, and their failures do not count.
  std::optional<macfs::Timestamp> created;    // NSFileCreationDate
  std::optional<uint32_t> creatorCode;        // NSFileHFSCreatorCode
  std::optional<uint32_t> typeCode;           // NSFileHFSTypeCode
  std::optional<uint32_t> groupID;            // NSFileGroupOwnerAccountID, this machine's ID
  std::optional<uint32_t> ownerID;            // NSFileOwnerAccountID, this machine's ID
};

// changeFileAttributes:atPath:. Changes the item itself, never what a final link points to.
// An item that cannot be looked up answers NO with its errno, whatever the record holds, so
// a change of the later groups alone is never reported done on a missing item. Within the
// first group an unlock comes first and a lock last, so the lock never blocks the rest of
// the change. Leaves 0 on YES.
Outcome<bool> changeFileAttributes(VLFileManager& fm, macfs::Store& store, const AttributeChanges& changes,
                                   const std::string& path);

}  // namespace ha::ops
