#pragma once
// Applying collected information (collected_info.h) to an item: its ACL, attributes, tags,
// catalog information (dates, Finder info, permissions), BSD flags, owner and group.
//
// The item is "fp", else the path bytes "bf" (up to their NUL), else the reference "f".
// Records "c" and "s" are read in the delegate's client form (native without one) and the
// catalog owner is mapped to this machine's IDs. Apply flags:
//   0x1 attributes "es"   0x2 ACL text "as"   0x4 list failures of the ACL, attribute and
//   tag steps and go on   0x8 comment "ks" (nothing writes comments here)   0x10 a failed
//   catalog write is no error   0x20 BSD flags of "s"   0x40 owner and group of "c", then
//   the set-user-ID and set-group-ID bits of "s" again   0x80 tags "t"
//   0x80000000 all-zero Finder infos are left out of the catalog write
// A locked item gets its owner between lifting and restoring its protective flags. Modes
// are never set through a symbolic link: a link's own mode cannot change on Linux and its
// target is another item. Linux volumes compress nothing, so the compressed flag is never
// applied. An ACL text that is no list fails the ACL step whole with -50.
//
// An ACL text becomes the POSIX ACL too (acl_text_form.h says what it grants), with the
// catalog record's mode for the owner, the owning group and others; the mask covers the named
// entries and the group, and the mode written after it keeps the mask as its group bits. When
// the information carries the source's POSIX ACLs ("ap") and they say what the text and the
// mode say, the item takes them exactly instead, masks included. A volume that cannot hold
// the ACL fails the ACL step with 45 and the item keeps its text.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

inline constexpr uint32_t kApplyAttributes = 0x1;
inline constexpr uint32_t kApplyAcl = 0x2;
inline constexpr uint32_t kApplyListFailures = 0x4;
inline constexpr uint32_t kApplyComment = 0x8;
inline constexpr uint32_t kApplyCatalogFailureIsNoError = 0x10;
inline constexpr uint32_t kApplyFlags = 0x20;
inline constexpr uint32_t kApplyOwner = 0x40;
inline constexpr uint32_t kApplyTags = 0x80;
inline constexpr uint32_t kApplySkipEmptyFinderInfo = 0x80000000;
inline constexpr int16_t kAttributesNotSetErr = -32022;

// setFileInfoFromCollection:auxData:errorList:mappingDelegate:. The code (0 on success),
// also left as the last error. Failures listed under 0x4 go to `errorList` as {"E": code,
// "P": path} when one is given.
Outcome<int16_t> setFileInfoFromCollection(VLFileManager& fm, macfs::Store& store, const Value& info,
                                           uint32_t auxData, Value::Array* errorList = nullptr,
                                           const VLIDMappingDelegateProtocol* delegate = nullptr);

// An item's information as a caller in this process gives it: the item's path, the records
// native, the optional parts borrowed (none: not applied). The dictionary's keys in brackets.
struct ItemInformationToApply {
  std::string path;                       // "fp"
  FSCatalogInfo catalog{};                // "c"
  StructStat status{};                    // "s"
  const std::string* aclText = nullptr;   // "as"
  const Value* posixAcls = nullptr;       // "ap"
  const Value* attributes = nullptr;      // "es": client names to their bytes
  const std::string* comment = nullptr;   // "ks"
  const Value* tags = nullptr;            // "t"
  // What the item holds, as the caller that has just made it read it: the catalog write
  // reads the item again only when a step before it (ACL, attributes, tags) wrote to it.
  const macfs::ItemMetadata* current = nullptr;
  // A descriptor of the item, when the caller made it as a regular file and holds it open:
  // the catalog write goes through it where it can (catalog_write.h); -1 for none.
  int openFile = -1;
};

// The same for the copy engine, which carries the source's POSIX ACL itself, exactly, before
// this: the ACL text is kept as the client's list only.
Outcome<int16_t> setCopiedItemInformation(VLFileManager& fm, macfs::Store& store, const ItemInformationToApply& item,
                                          uint32_t auxData, Value::Array* errorList = nullptr);

}  // namespace ha::ops
