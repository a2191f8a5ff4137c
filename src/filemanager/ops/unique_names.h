#pragma once
// Free names in a folder, made by adding a numbered suffix ("_v001", "_v002", ...) to a
// wanted name and shortening it to a maximum length. Lengths count UTF-16 units, as the
// client counts them; names are cut by whole characters (a surrogate pair never loses half),
// and every name made also fits the 255 bytes of a Linux name in UTF-8. A length that cannot
// hold the suffix and one character of the name ends the search with -50.
//
// One search at a time per manager. A name is only taken once the caller creates the item,
// so two callers that search before either creates can receive the same name.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct UniqueName {
  std::optional<std::string> name;
  uint32_t suffixUsed = 0;  // 0: the wanted name itself; the seed as given when no name
  friend bool operator==(const UniqueName&, const UniqueName&) = default;
};
// "\"name\" suffixUsed:N".
AuditArg auditResult(const UniqueName& u);

// The suffix for number n: "_v%03d" (so 1 gives _v001 and 1000 _v1000).
std::string uniqueNameSuffix(uint32_t n);

// uniqueFileName:inFolder:maxLength:insertExtension:suffixSeed: a name under which nothing
// exists in `folder`. The wanted name itself when it is free and `seed` is 0, however long
// it is; else the suffix goes before the extension (with insertExtension) or at the end,
// counting from `seed` (0 counts from 1). maxLength 0 means 255. No name, leaving 0, when
// nothing exists at `folder`; no name and -50 when the length cannot be met or the name is
// not one component (macfs::isSingleName). Leaves 0.
Outcome<UniqueName> uniqueFileName(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                   const std::string& folder, int32_t maxLength, bool insertExtension, uint32_t seed);

// locateFolderName:inFolder:maxLength:suffixSeed: a name in `folder` that is free or
// already a folder (an existing folder is reused; a symbolic link to one is not). maxLength
// 0 means 9999. Whether `folder` exists is not tested. No name and -50 when the length
// cannot be met or the name is not one component. Leaves 0.
Outcome<UniqueName> locateFolderName(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                     const std::string& folder, int32_t maxLength, uint32_t seed);

}  // namespace ha::ops
