#pragma once
// Copies an item's extended attributes and access control list from one manager's item
// to another's, apart from any copy of the item itself.
#include <cstdint>
#include <string>

#include "filemanager/copy/copy_status.h"

class VLFileManager;

namespace ha::copy {

inline constexpr int32_t kAttributesNotSetErr = -32022;
inline constexpr int32_t kAclNotSetErr = -32021;

// With `replace` the destination's own attributes (outside the exclude list) and list go
// first, for each of the two that is copied. `isSymbolicLink` acts on a link itself; a
// link's attributes are copied whole, the exclude list applies to other items. The
// attributes go before the list, and a failure to set them (-32022) leaves the list
// alone; a list that cannot be set gives -32021 (both on no side). Nothing is done for a
// manager whose system predates attributes and lists.
CopyStatus CopyExtendedAttributesAndACLs(VLFileManager& source, const std::string& sourcePath,
                                         VLFileManager& destination, const std::string& destinationPath, bool replace,
                                         bool isSymbolicLink, bool copyACL, bool copyAttributes);

}  // namespace ha::copy
