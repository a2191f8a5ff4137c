#pragma once
// The parts of a collected-information dictionary (CollectedInfo) that the one-item
// collector (collected_info.h) and the folder collectors (folder_collection.h) build
// alike: the flag bits, the record rules, the records in the client's form and the
// optional keys ("as", "a", "es", "e", "ks", "k", "t", "bf", "v", and "ap" beside "as").
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

// Collection flag word (auxData).
inline constexpr uint32_t kCollectAclDigest = 0x1;         // "a"
inline constexpr uint32_t kCollectAttributesDigest = 0x2;  // "e"
inline constexpr uint32_t kCollectCommentDigest = 0x4;     // "k"
inline constexpr uint32_t kCollectPathBytes = 0x8;         // "bf"
inline constexpr uint32_t kCollectAclText = 0x10;          // "as"
inline constexpr uint32_t kCollectAttributes = 0x20;       // "es"
inline constexpr uint32_t kCollectCommentText = 0x40;      // "ks"
inline constexpr uint32_t kCollectPackageTotals = 0x100;   // "pd", "ps" (and "pv" in folders)
inline constexpr uint32_t kCollectCompressed = 0x200;
inline constexpr uint32_t kCollectTags = 0x400;           // "t"
inline constexpr uint32_t kCollectBundleVersion = 0x1000;  // "v"
inline constexpr uint32_t kCollectPin = 0x8000;
inline constexpr uint32_t kCollectSpecialFolders = 0x10000;
inline constexpr uint32_t kCollectOmitCatalog = 0x1000000;
inline constexpr uint32_t kCollectOmitStatus = 0x2000000;
inline constexpr uint32_t kCollectOmitName = 0x4000000;
inline constexpr uint32_t kCollectOmitReference = 0x8000000;
inline constexpr uint32_t kCollectOmitPackageFlag = 0x10000000;
inline constexpr uint32_t kCollectNoAppTotals = 0x40000000;

// The compressed-file flag of the status record; Linux volumes compress nothing the
// client could read, so it is always cleared.
inline constexpr uint32_t kStatusCompressedFlag = 0x20;
inline constexpr int32_t kAttributesTooLarge = 40;  // E2BIG: attribute total above the limit
inline constexpr int32_t kCollectRetryCode = 33;

// The record rules of a collected item, on native records: a regular file's catalog data
// size follows the status size, the compressed flag is cleared, and a mount root other
// than "/" with no Finder type and creator gets 'lcmt'/'rhap'. `catalog` may be null.
// The folder collectors' entries leave mount roots unmarked (MountMark::No).
enum class MountMark { Yes, No };
void applyCollectedRecordRules(macfs::Store& store, const std::string& path, FSCatalogInfo* catalog,
                               StructStat* status, MountMark mark = MountMark::Yes);

// The records as a client sees an item: on the client's platform the mode's group bits are
// what the owning group may do, never a POSIX ACL's mask, so they become the group's entry
// within the mask (the named entries travel as the ACL text, already narrowed by the mask).
// A client that mirrors the item then gives no one more than the item gives. `hasAcl`, when
// known, spares the look for an item without a POSIX ACL.
void narrowGroupBitsForClient(macfs::Store& store, const std::string& path, FSCatalogInfo* catalog, StructStat* status,
                              std::optional<bool> hasAcl = std::nullopt);

// The records in the delegate's client form: owners mapped while native, then narrowed and
// put into the client's byte order. Without a delegate the native bytes.
Bytes catalogForCollection(FSCatalogInfo record, const VLIDMappingDelegateProtocol* delegate);
Bytes statusForCollection(StructStat record, const VLIDMappingDelegateProtocol* delegate);

// The data or its SHA-1 digest when it is longer than 20 bytes.
Bytes dataOrDigest(const Bytes& data);

// The item's name: the last component of its path ("/" for the root).
std::string collectedName(const std::string& path);

// Whether the package's extension is "app", in any case.
bool isApplicationPackage(const std::string& path);

// What the optional keys need to know of the item.
struct CollectedItemFacts {
  bool isSymbolicLink = false;
  bool isPackage = false;
  // False when the item is known to have no attributes clients see: they are not listed again.
  std::optional<bool> hasAttributes;
  // False when the item is known to keep no access control list: it is not read.
  std::optional<bool> hasAcl;
};

// Steps 11 to 16 of a collection: adds the optional keys the flag word asks for to `entry`.
// Returns 0, or 40 when the attributes together exceed the manager's limit (the keys are
// added all the same; the caller drops the entry).
[[nodiscard]] int32_t addOptionalCollectedKeys(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                               uint32_t flags, const CollectedItemFacts& facts,
                                               Value::Dictionary& entry);

}  // namespace ha::ops
