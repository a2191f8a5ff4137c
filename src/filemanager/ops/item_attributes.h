#pragma once
// What the platform's attribute dictionary of one item is made of, plain and augmented for
// the client's browser. The front end turns these records into the dictionaries with the
// platform's key names (frontend/attribute_dictionary.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct ItemAttributes {
  macfs::ItemMetadata metadata;  // status, creation date, flags and Finder info of the item itself
  std::optional<std::string> ownerName;  // this machine's account names, when it knows them
  std::optional<std::string> groupName;
};
AuditArg auditResult(const std::optional<ItemAttributes>& a);

// fileAttributesAtPath:traverseLink:. The item itself: the flag is accepted and ignored, so a
// symbolic link is described, never followed. Leaves 0, or the errno of the failed look-up.
Outcome<std::optional<ItemAttributes>> fileAttributesAtPath(VLFileManager& fm, macfs::Store& store,
                                                            const std::string& path, bool traverseLink);

// What the augmented dictionary adds to the plain one.
struct AttributeAdditions {
  std::string name;                        // the path's last component as given
  bool isPackage = false;                  // a folder that is a package (its type is then the package type)
  std::optional<std::string> displayName;  // the name without its extension, when that is hidden
  std::optional<bool> isWritable;          // folders: may the process write into it
  std::optional<uint64_t> resourceSize;    // the resource fork's logical size; 0 for a package
  bool isAlias = false;                    // the Finder flags carry the alias bit (a link's do)
};
struct AugmentedAttributes {
  ItemAttributes item;
  // Absent when the catalog information of an item other than a folder could not be read:
  // the plain attributes are then all there is.
  std::optional<AttributeAdditions> additions;
};
AuditArg auditResult(const std::optional<AugmentedAttributes>& a);

// augmentedFileAttributesAtPath:traverseLink:. The last error is that of the last step
// taken: the look-up, the package test, the write test of a folder or the catalog read.
Outcome<std::optional<AugmentedAttributes>> augmentedFileAttributesAtPath(VLFileManager& fm, macfs::Store& store,
                                                                          const std::string& path, bool traverseLink);

// augmentedAttributesOfDirectoryContentsAtPath:. The augmented attributes of each entry the
// client may see, in listing order, links described themselves; an entry gone before it
// was described is left out. Nothing when the folder cannot be listed; leaves the
// listing's code.
using AugmentedListing = std::optional<std::vector<AugmentedAttributes>>;
AuditArg auditResult(const AugmentedListing& listing);
Outcome<AugmentedListing> augmentedAttributesOfDirectoryContentsAtPath(VLFileManager& fm, macfs::Store& store,
                                                                       const std::string& path);

// Whether the Finder info marks the name's extension hidden (the Finder flags' 0x0010).
bool extensionHidden(const macfs::ItemMetadata& m);

}  // namespace ha::ops
