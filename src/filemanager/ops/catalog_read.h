#pragma once
// Reading an item's catalog information record, by reference and by path, one item at a
// time (the bulk read is catalog_bulk.h). Every route reads the metadata layer through
// the emulated attribute-list call of catalog_attributes.h.
//
// The manager's alternate behaviours, on Linux:
//   0x2  a read by reference converts the reference to a path and reads by path (the
//        manager's own, identity, ID mapping; a delegate passed in is not used);
//   0x4  a successful read by path is read again by reference and the two records compared;
//        both come from one snapshot layer, so a mismatch means the item changed between
//        the two reads, and it is only logged;
//   0x8  a read by path takes the fall-back reader, with its own field rules: the raw inode
//        as the node ID, permission bits without the file type, the link count as valence,
//        the logical size as both data sizes, and nothing for the other dates.
// With ignoreResourceForks the resource sizes are 0 on every route.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

inline constexpr uint64_t kAltReadByPath = 0x2;
inline constexpr uint64_t kAltCrossCheck = 0x4;
inline constexpr uint64_t kAltFallbackReader = 0x8;

struct CatalogInfoResult {
  int16_t code = 0;
  std::optional<FSCatalogInfo> record;  // absent: the caller's record stays as it was
  std::optional<HFSUniStr255> name;     // when asked for and the name has an HFS form
  std::optional<FSSpec> spec;           // when asked for (zeroed first, filled on success)
  std::optional<std::string> nameText;  // getCatalogInfoAtPath with a name
};
AuditArg auditResult(const CatalogInfoResult& r);

// What a read by reference returns beside the record.
enum class CatalogExtra : uint8_t { None, Name, Spec };

// getCatalogInfo:fromFSRef:result:[resultName:|resultSpec:]mappingDelegate:. The name is the
// item's catalog name (a ":" of its POSIX name shows as "/"). With a delegate, owner and
// group are mapped through it.
Outcome<CatalogInfoResult> getCatalogInfoFromFSRef(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                   const macfs::ItemRef& ref,
                                                   const VLIDMappingDelegateProtocol* delegate,
                                                   CatalogExtra extra = CatalogExtra::None);

// getCatalogInfo:fromNSPath:result:[resultName:]mappingDelegate:. The item itself (a final
// link is described). A nil path leaves 22, or -50 when a name is asked for; the name is
// the path's last component as it is. `known`: what the caller has read of the item already
// (its facts by path), used by the attribute-list route instead of reading it again.
Outcome<CatalogInfoResult> getCatalogInfoFromNSPath(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                    const std::optional<std::string>& path,
                                                    const VLIDMappingDelegateProtocol* delegate,
                                                    bool withName = false, KnownFacts known = {});

// getCatalogInfo:atPath:result:[resultName:]. Volume and parent ID are never read here;
// a bitmap of nothing else leaves noErr and the record untouched.
Outcome<CatalogInfoResult> getCatalogInfoAtPath(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                                const std::optional<std::string>& path, bool withName = false);

// The fall-back reader (alternate behaviour 0x8), for the tests of its field rules.
[[nodiscard]] int16_t fallbackCatalogInfo(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                          uint32_t bitmap, FSCatalogInfo* record);

// The catalog call for a reference (-50 for the null reference, the reference's classic
// code when it names nothing), with the repair of a file that only claims to be a link.
CatalogCall catalogInfoOfReference(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref,
                                   uint32_t bitmap);

// The owner and group of the record in the client's IDs.
void mapRecordIDs(FSCatalogInfo* record, const VLIDMappingDelegateProtocol* delegate);
// The bitmap less the resource sizes when the manager ignores resource forks.
uint32_t effectiveBitmap(const VLFileManager::Settings& settings, uint32_t bitmap);

}  // namespace ha::ops
