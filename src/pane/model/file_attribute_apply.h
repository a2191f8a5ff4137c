#pragma once
// Applying a file attribute record to an item through a file manager, and writing one part
// of an item (comment, extended attributes, ACL text). Every failure is reported: an apply
// names each part that failed with its code and leaves the first one's code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/ops/outcome.h"
#include "pane/model/file_attribute_info.h"

class VLFileManager;

namespace ha::fileattr {

// What an apply carries besides the catalog record (setFileInfoAtPath:setMembership:
// setPermissions:setComments:setACLs:setEAs:; the short forms: these defaults).
struct ApplyChoices {
  bool membership = true;
  bool permissions = true;
  bool comments = false;
  bool acls = false;
  bool extendedAttributes = true;
};

// The parts of an item an apply writes.
enum class AppliedPart : uint8_t { Catalog, ExtendedAttributes, ACL, BSDFlags, Ownership, Comment, Name };

struct PartFailure {
  AppliedPart part;
  int32_t code;
  friend bool operator==(const PartFailure&, const PartFailure&) = default;
};

// Applies `record` to the item at `path`, in the order a locked or protected target allows;
// its extended attributes, ACL text and comment are read from the record's own item. The
// catalog, ownership (as root: an ordinary user cannot give an item away, and that is no
// failure), comment and name stop the apply where they fail; the extended attributes, the
// ACL and the BSD flags are carried on after a failure and reported with the rest. The
// value lists the failed parts in order; it leaves the code of the part that stopped the
// apply, else the first failure's (0: all written).
[[nodiscard]] ops::Outcome<std::vector<PartFailure>> applyFileAttributes(VLFileManager& fm,
                                                                         const FileAttributeInfo& record,
                                                                         const std::string& path,
                                                                         ApplyChoices choices = {});
// Writes only the record's Finder information to `path` (setFinderInfoAtPath:).
[[nodiscard]] ops::Outcome<bool> applyFinderInfo(VLFileManager& fm, const FileAttributeInfo& record,
                                                 const std::optional<std::string>& path);

// Writes `comment` to the item at `path` ("" removes it); a target that holds it already
// is left alone.
[[nodiscard]] ops::Outcome<bool> writeFinderComment(VLFileManager& fm, const std::string& path,
                                                    const std::string& comment);
// The same for the record's item; the record learns the new state only when the write was
// made (after a refusal the next read asks the item).
[[nodiscard]] ops::Outcome<bool> setFinderComment(VLFileManager& fm, FileAttributeInfo& record,
                                                  const std::string& comment);
[[nodiscard]] ops::Outcome<bool> setExtendedAttributes(VLFileManager& fm, FileAttributeInfo& record,
                                                       const std::optional<Value>& attributes);

}  // namespace ha::fileattr
