#pragma once
// Reading file attribute records and the facts of their items through a file manager. Each
// function gives an ops::Outcome: its value, and the code of the operation that failed (0
// when none did). A failed read gives its code, never a value taken for "none": a comment
// that cannot be read is no empty comment, and nothing read is kept in the record unless
// the function says so.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/ops/outcome.h"
#include "pane/model/file_attribute_info.h"

class VLFileManager;

namespace ha::fileattr {

// The record of the item at `path` (flags AND 7 select the ACL, attribute and comment
// digests); none with the collection's code when it fails.
[[nodiscard]] ops::Outcome<std::optional<FileAttributeInfo>> readFileAttributes(VLFileManager& fm,
                                                                                const std::string& path,
                                                                                uint32_t auxCollectionFlags = 0);
// From a catalog record and an HFS name; the path as given, or made from the reference.
// The item is lstat'ed by path and a folder's package state asked: the record is built from
// what could be read, with the code of the first read that failed.
[[nodiscard]] ops::Outcome<FileAttributeInfo> fileAttributesFromCatalog(VLFileManager& fm, const FSRef& ref,
                                                                        const FSCatalogInfo& catalog,
                                                                        const HFSUniStr255& name,
                                                                        const std::optional<std::string>& path);
// From a catalog record, a stat record and a package flag, the parent path made from the
// reference: with the code of the path's making when it fails (no parent path then).
[[nodiscard]] ops::Outcome<FileAttributeInfo> fileAttributesFromCatalog(VLFileManager& fm, const FSRef& ref,
                                                                        const FSCatalogInfo& catalog,
                                                                        const VL64_64_stat* lstatInfo, bool isPackage,
                                                                        const std::string& name);

// ---- Comment, attributes, tags and ACL ----
// The item's Finder comment: "" when it has none (the record's empty bit says so without a
// read).
[[nodiscard]] ops::Outcome<std::optional<std::string>> readFinderComment(VLFileManager& fm,
                                                                         const FileAttributeInfo& record);
// The item's extended attributes as a dictionary of data values; none when it has none.
[[nodiscard]] ops::Outcome<std::optional<Value>> readExtendedAttributes(VLFileManager& fm,
                                                                        const FileAttributeInfo& record);
// "1 extended attribute", "N extended attributes"; none when the item has none.
[[nodiscard]] ops::Outcome<std::optional<std::string>> extendedAttributesSummary(VLFileManager& fm,
                                                                                 const FileAttributeInfo& record);
// The item's ACL text; none when it has none.
[[nodiscard]] ops::Outcome<std::optional<std::string>> readACLText(VLFileManager& fm, const FileAttributeInfo& record);
// Digests: the record's own where a collection took one, else that of the item's text (the
// text itself up to 20 bytes, else its SHA-1); empty data for nothing.
[[nodiscard]] ops::Outcome<Bytes> finderCommentDigest(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<Bytes> extendedAttributesDigest(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<Bytes> aclDigest(VLFileManager& fm, const FileAttributeInfo& record);

// ---- A package's aggregate ----
// Reads a package's aggregate date, size and valence into the record (the manager's cache,
// else the package's contents, which then go into the cache); nothing for another item or
// one already read. A failed aggregation leaves the record as it was, with its code.
[[nodiscard]] ops::Outcome<bool> readPackageAggregate(VLFileManager& fm, FileAttributeInfo& record);

// ---- The item's other facts ----
// The owner's or group's account name, else "(id)" (with the lookup's code when it failed).
[[nodiscard]] ops::Outcome<std::string> userName(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<std::string> groupName(VLFileManager& fm, const FileAttributeInfo& record);
// The record's type name, the item asked where the state bits do not say.
[[nodiscard]] ops::Outcome<std::string> fileType(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<bool> isWritable(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<bool> isReadable(VLFileManager& fm, const FileAttributeInfo& record);
// The item's display name (a link's and a nameless path's: the record's name).
[[nodiscard]] ops::Outcome<std::optional<std::string>> displayName(VLFileManager& fm, const FileAttributeInfo& record);
// The kind shown for the record, with the item's document kind.
[[nodiscard]] ops::Outcome<std::string> fileKind(VLFileManager& fm, const FileAttributeInfo& record);
[[nodiscard]] ops::Outcome<std::optional<FSRef>> itemReference(VLFileManager& fm, const FileAttributeInfo& record);
// The record's volume, else the one holding its item.
[[nodiscard]] ops::Outcome<int16_t> volumeRefNum(VLFileManager& fm, const FileAttributeInfo& record);
// File-system ID << 16 | signature of the item's volume; -1 on error.
[[nodiscard]] ops::Outcome<int32_t> fileSystemKind(VLFileManager& fm, const FileAttributeInfo& record);

}  // namespace ha::fileattr
