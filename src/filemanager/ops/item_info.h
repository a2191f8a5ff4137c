#pragma once
// Item information by path, as the client's desktop shows items: file URLs and kinds.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// urlFromPath:. The "file://" URL of the path (relative paths from the working folder),
// with a trailing "/" for a folder and percent escapes for bytes a URL path cannot hold.
// A nil path leaves -50 and gives nothing. Writes no audit lines.
Outcome<std::optional<std::string>> urlFromPath(VLFileManager& fm, macfs::Store& store,
                                                const std::optional<std::string>& path);

struct KindResult {
  int16_t code = 0;
  std::optional<std::string> kind;
};
AuditArg auditResult(const KindResult& r);
// documentKindStringAtPath:result:. The desktop's kind text of the item (macfs/item_kinds.h).
// A nil path leaves -50; an item that cannot be looked at leaves the classic form of its
// errno (-43 for a missing one).
Outcome<KindResult> documentKindStringAtPath(VLFileManager& fm, macfs::Store& store,
                                             const std::optional<std::string>& path);

// extractURLFromFSRef:. The null reference leaves -50; a reference whose item is gone
// leaves the errno 2 (ENOENT), other failures 5 (EIO).
Outcome<std::optional<std::string>> extractURLFromFSRef(VLFileManager& fm, macfs::Store& store,
                                                        const macfs::ItemRef& ref);

struct TextResult {
  int16_t code = 0;
  std::optional<std::string> text;
};
AuditArg auditResult(const TextResult& r);
// extractDisplayNameStr:fromFSRef:. The item's name with ":" shown as "/", as the client's
// desktop shows it; the root folder of the system is "/".
Outcome<TextResult> extractDisplayNameStr(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);
// LSCopyKindStringForRef:result:.
Outcome<TextResult> LSCopyKindStringForRef(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);
// getFileKindStr:forExtension:typeCode:creatorCode:. Type and creator "????" and 0 mean
// unknown; Linux has no registry of type codes, so the kind is the extension's.
Outcome<TextResult> getFileKindStr(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& extension,
                                   uint32_t typeCode, uint32_t creatorCode);

// The item flags of LSItemInfoRecord this side can tell. Package, application and alias
// flags need the package test and the Finder flags of the catalog family.
inline constexpr uint32_t kLSItemInfoIsPlainFile = 0x1;
inline constexpr uint32_t kLSItemInfoIsContainer = 0x8;
inline constexpr uint32_t kLSItemInfoIsSymlink = 0x20;
inline constexpr uint32_t kLSItemInfoIsInvisible = 0x40;
inline constexpr uint32_t kLSItemInfoIsVolume = 0x1000;

struct ItemInfoResult {
  int16_t code = 0;
  LSItemInfoRecord record{};
  std::optional<std::string> extension;  // the item's extension, when it has one
};
AuditArg auditResult(const ItemInfoResult& r);
// LSCopyBasicItemInfoForFSRef:result:. Type and creator come from the item's Finder info
// (big-endian there, host order here); invisible means a name beginning with "." or the
// hidden flag.
Outcome<ItemInfoResult> LSCopyBasicItemInfoForFSRef(VLFileManager& fm, macfs::Store& store,
                                                    const macfs::ItemRef& ref);

}  // namespace ha::ops
