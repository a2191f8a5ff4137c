#pragma once
// Collected information of one item (CollectedInfo): one dictionary that describes an item
// so that a client can mirror it and later apply the same dictionary to another item
// (collection_applier.h). collected_entry.h lists the flag bits and builds the keys.
//
//   "f"  80-byte reference            "c"  catalog record   "s"  status record (lstat)
//   "n"  name ("/" for the root)      "p"  package flag (boolean)
// and on request "as"/"a" the ACL text or its digest, "es"/"e" the attributes or the
// digest of their binary property list, "ks"/"k" the Finder comment, "t" the tags, "bf"
// the path bytes with their NUL, "v" an application's CFBundleVersion, "pd"/"ps" a
// package's aggregate date and size. "a", "e" and "k" are the bytes themselves up to 20
// bytes, else their SHA-1. Beside "as" an item with a POSIX ACL has "ap", what the text
// cannot say of it (collected_posix_acls.h).
//
// Records are native (148 and 144 bytes, this machine's IDs) without a delegate; with
// one, owners are mapped while native and each record is then put into the delegate's
// client form. No volume here compresses files the client could read: "hc" never appears
// and the status record's compressed flag is always clear. A folder that is the root of a
// mount (not "/", not a btrfs subvolume that is merely present) carries the Finder type
// 'lcmt' and creator 'rhap' when it has none of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/collected_entry.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// One item's collected information as this process uses it: each part there when the flag
// word asks for it, the records native.
struct CollectedItem {
  std::optional<macfs::ItemRef> reference;  // "f"
  std::optional<FSCatalogInfo> catalog;     // "c"
  std::optional<StructStat> status;         // "s"
  std::optional<std::string> name;          // "n"
  std::optional<bool> isPackage;            // "p"
  Value::Dictionary keys;                   // the keys the flag word's low bits ask for, "pd" and "ps"
  // Whether the item keeps an access control list, where its read told (never sent).
  std::optional<bool> aclAttributes;

  // The optional parts by name; none when the flag word did not ask or the item has none.
  const std::string* aclText() const;  // "as"
  const Value* attributes() const;     // "es": client names to their bytes
  const std::string* comment() const;  // "ks"
};

// collectFileInfoAtPath:auxData:mappingDelegate:. The dictionary, or none with the code of
// the step that failed (-43 for a missing item, 40 for attributes above the manager's
// limit); a failure with 33 is tried again after 0.1 s, 16 attempts in all. Leaves 0 on
// success. With 0x8000 the path is pinned as a temporary file of the session.
Outcome<std::optional<Value>> collectFileInfoAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                    uint32_t auxData = 0,
                                                    const VLIDMappingDelegateProtocol* delegate = nullptr);
// The same collection for a caller in this process: the parts as values. Only the client's
// dictionary (collectFileInfoAtPath) puts them into bytes.
Outcome<std::optional<CollectedItem>> collectItemAtPath(VLFileManager& fm, macfs::Store& store,
                                                        const std::string& path, uint32_t auxData = 0);
// The audit line's result: the dictionary the client would be given.
AuditArg auditResult(const std::optional<CollectedItem>& item);

}  // namespace ha::ops
