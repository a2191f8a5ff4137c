#pragma once
// The metadata a ZIP archive made here carries in its member "metadata.plist": what ZIP
// itself cannot keep (catalog fields, BSD status, extended attributes with the resource
// fork, Finder comment, ACL text), gathered from the item before it goes into the archive
// and applied to what unzip made of it again.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/item_attributes.h"

namespace ha::ops {

inline constexpr const char* kZipMetadataMember = "metadata.plist";
inline constexpr const char* kZipCatalogInfoKey = "VLFM_CatalogInfo";
inline constexpr const char* kZipBSDStatusKey = "VLFM_BSDStatus";
inline constexpr const char* kZipExtendedAttributesKey = "VLFM_ExtendedAttribs";
inline constexpr const char* kZipFinderCommentKey = "VLFM_FinderComment";
inline constexpr const char* kZipACLKey = "VLFM_ACL";
// Beside the ACL text of an item archived here: its POSIX ACLs in the kernel's attribute
// form, so that extraction here gives the same access again (the text alone is the
// client's and keeps no one's access on this machine).
inline constexpr const char* kZipPosixAccessACLKey = "VLFM_PosixACL";
inline constexpr const char* kZipPosixDefaultACLKey = "VLFM_PosixDefaultACL";
// The catalog fields kept, and those put back through the item's reference.
inline constexpr uint32_t kZipKeptCatalogFields = 0x1FE3;
inline constexpr uint32_t kZipRestoredCatalogFields = 0x1B80;

// The client's forms the dictionary is written in. They belong to the front end (the
// attribute dictionary's key names, the 32-bit record layouts), which hands them in.
class ZipMetadataForms {
 public:
  virtual ~ZipMetadataForms() = default;
  // The item's attribute dictionary less what describes only this copy of it (type,
  // numbers of file and file system, size, link count, device, busy and immutable).
  virtual Value archivedAttributes(const ItemAttributes& attributes) const = 0;
  // The changes such a dictionary asks for, owner and group as this machine's IDs.
  virtual AttributeChanges attributeChanges(const Value& dictionary) const = 0;
  // The catalog record in its 144-byte 32-bit layout and back, host byte order; none
  // unless the data has that size.
  virtual Bytes narrowCatalogInfo(const FSCatalogInfo& record) const = 0;
  virtual std::optional<FSCatalogInfo> widenCatalogInfo(const Bytes& data) const = 0;
  // The status record in its 96-byte 32-bit-inode layout and back.
  virtual Bytes narrowStatus(const StructStat& record) const = 0;
  virtual std::optional<StructStat> widenStatus(const Bytes& data) const = 0;
};

struct ZipPreserve {
  bool comments = false;
  bool acls = false;
  bool attributes = true;
};

struct GatheredMetadata {
  int32_t code = 0;  // of a catalog or status read that failed: no dictionary then
  Value dictionary;
};

// The dictionary of the item itself (a final link is described, never followed). The
// resource fork goes in whenever the item has one, other attributes only when preserved.
GatheredMetadata gatherZipMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                   const std::string& item, ZipPreserve preserve);

// The flags of the item itself; 0 when they cannot be read.
uint32_t flagsOrNone(macfs::Store& store, const macfs::Item& item);

// Applies a dictionary to the item at `target` itself, in the order that keeps each step
// possible: write permission added; extended attributes; comment; attributes; ACL (the
// text, then the POSIX ACLs); the catalog's backup, access and attribute dates and Finder
// info (with the retry of a locked item); the BSD flags last (only the user's as an
// ordinary user). Entries of the wrong type are passed over. The code of the first
// attribute or POSIX ACL the target could not take (the extraction then fails), else 0.
[[nodiscard]] int32_t applyZipMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                       const Value& dictionary, const std::string& target);

}  // namespace ha::ops
