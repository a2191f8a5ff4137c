/*
 * Turns what was read of one item into the parts of its collection entry: records adjusted and put
 * in the client's form, a name, and the optional keys the flags ask for. The record rules and the
 * narrowing of group bits change native records in place, so they belong before
 * catalogForCollection and statusForCollection, which give out finished bytes. The optional keys
 * are read from the store one group at a time, and the facts passed in spare reads already known
 * to find nothing.
 */
#include "filemanager/ops/collected_entry.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/console_log.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/collected_posix_acls.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/records.h"

namespace ha::ops {
namespace {

constexpr uint32_t kFirmlinkFlag = 0x800000;
// The first character takes the highest byte: "lcmt" gives 0x6C636D74. The array of five counts
// the literal's closing zero, so a literal of another length does not compile.
constexpr uint32_t fourCharCode(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}
constexpr uint32_t kMountedVolumeType = fourCharCode("lcmt");
constexpr uint32_t kMountedVolumeCreator = fourCharCode("rhap");

// The tags of the attribute set: its tag attribute's array, or an empty one.
Value::Array tagsOfAttributeSet(const AttributeSet& set, const std::string& path) {
  auto found = set.find(kFinderTagsAttribute);
  if (found == set.end() || found->second.empty()) return {};
  // Data that cannot be read costs the entry its tags alone: it is logged and counts as no tags,
  // and the collection goes on.
  auto parsed = unserializedData(found->second, kSerializeBinaryPlist);
  if (!parsed || !parsed->isArray()) {
    logError("Could not interpret tag data for file: %s", path.c_str());
    return {};
  }
  return parsed->arrayValue();
}

// The bundle's "CFBundleVersion" string, from its Contents/Info.plist.
std::optional<std::string> bundleVersion(macfs::Store& store, const std::string& path) {
  auto bytes = store.fileContents(path + "/Contents/Info.plist");
  if (!bytes) return std::nullopt;
  auto info = unserializedData(*bytes, kSerializeBinaryPlist);
  if (!info || !info->isDictionary()) return std::nullopt;
  const Value* version = info->find("CFBundleVersion");
  if (!version || !version->isString()) return std::nullopt;
  return version->stringValue();
}

}  // namespace

// `status` must not be null, as the item's type comes from it. `catalog` may be: then only the
// compressed flag is cleared.
void applyCollectedRecordRules(macfs::Store& store, const std::string& path, FSCatalogInfo* catalog,
                               StructStat* status, MountMark mark) {
  const uint16_t type = status->st_mode & S_IFMT;
  if (catalog && type == S_IFREG && catalog->dataLogicalSize != uint64_t(status->st_size))
    catalog->dataLogicalSize = uint64_t(status->st_size);
  status->st_flags &= ~kStatusCompressedFlag;
  // These tests need no look-up, so the store is asked about a mount point only for a folder that
  // could still be marked.
  if (mark == MountMark::No || !catalog || type != S_IFDIR || path == "/" || (status->st_flags & kFirmlinkFlag)) return;
  static constexpr uint8_t kZero[8] = {};
  // A folder with anything in its first eight bytes of Finder info keeps them, since the mark
  // would overwrite them.
  if (std::memcmp(catalog->finderInfo, kZero, 8) != 0) return;
  auto root = store.isMountRoot(path);
  if (!root || !*root) return;
  std::memcpy(catalog->finderInfo, &kMountedVolumeType, 4);
  std::memcpy(catalog->finderInfo + 4, &kMountedVolumeCreator, 4);
}

// On Linux the group bits of an item with a POSIX ACL show the ACL's mask, not what the owning
// group is granted. The group bits are therefore taken from the mode without the ACL: 0674 with a
// group entry of r-- becomes 0644. Owner, other and type bits stay as they were.
void narrowGroupBitsForClient(macfs::Store& store, const std::string& path, FSCatalogInfo* catalog, StructStat* status,
                              std::optional<bool> hasAcl) {
  constexpr uint32_t kGroupBits = 070;
  // Only a known "no" skips the look-up; when it is not known whether there is a list, the store
  // is asked.
  if (hasAcl == false) return;
  const uint32_t mode = status ? status->st_mode : catalog ? catalog->permissions.mode : 0;
  if (!status && !catalog) return;
  auto narrowed = store.modeWithoutAcl(path, mode);
  // A failed look-up leaves both records as they are.
  if (!narrowed || (*narrowed & kGroupBits) == (mode & kGroupBits)) return;
  if (status) status->st_mode = uint16_t((status->st_mode & ~kGroupBits) | (*narrowed & kGroupBits));
  if (catalog)
    catalog->permissions.mode = uint16_t((catalog->permissions.mode & ~kGroupBits) | (*narrowed & kGroupBits));
}

Bytes catalogForCollection(FSCatalogInfo record, const VLIDMappingDelegateProtocol* delegate) {
  if (!delegate) return Bytes(reinterpret_cast<const uint8_t*>(&record),
                              reinterpret_cast<const uint8_t*>(&record) + sizeof record);
  // `record` is a copy, so the caller's record keeps its local IDs. They are mapped first because
  // the conversion returns bytes that are not touched again.
  mapRecordIDs(&record, delegate);
  return delegate->catalogInfoForClient(record);
}

Bytes statusForCollection(StructStat record, const VLIDMappingDelegateProtocol* delegate) {
  if (!delegate) return Bytes(reinterpret_cast<const uint8_t*>(&record),
                              reinterpret_cast<const uint8_t*>(&record) + sizeof record);
  record.st_uid = delegate->mapLocalUserToClientID(record.st_uid);
  record.st_gid = delegate->mapLocalGroupToClientID(record.st_gid);
  return delegate->statusForClient(record);
}

// A SHA-1 digest has 20 bytes, so 12 bytes go out as they are and 500 become 20. The result is
// never longer than 20 bytes, and its length alone does not tell a digest from 20 bytes of data.
Bytes dataOrDigest(const Bytes& data) {
  if (data.size() <= SHA_DIGEST_LENGTH) return data;
  Bytes digest(SHA_DIGEST_LENGTH);
  ::SHA1(data.data(), data.size(), digest.data());
  return digest;
}

// The whole path stands in where there is no leaf, so the name is empty only for an empty path.
std::string collectedName(const std::string& path) {
  if (path == "/") return path;
  std::string leaf = macfs::splitPath(path).leaf;
  return leaf.empty() ? path : leaf;
}

// Goes by the name alone and reads nothing from the disk: "Tool.APP" matches, "Tool.app.zip" does
// not.
bool isApplicationPackage(const std::string& path) {
  const std::string name = collectedName(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == "app";
}

// A key is added only for a part that was asked for and, for lists, attributes, comments and tags,
// only when it is not empty. kAttributesTooLarge does not stop the work: the keys after the
// attributes are still added, and the caller receives the code with a filled entry.
int32_t addOptionalCollectedKeys(VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t flags,
                                 const CollectedItemFacts& facts, Value::Dictionary& entry) {
  int32_t code = 0;
  // A link's list and comment are looked for as always: the facts describe the link itself.
  const bool known = !facts.isSymbolicLink;
  if ((flags & (kCollectAclDigest | kCollectAclText)) && !(known && facts.hasAcl == false)) {
    auto acl = getACLAsStringAtNSPath(fm, store, path).value;
    if (acl.text && !acl.text->empty()) {
      if (flags & kCollectAclText) entry["as"] = Value::string(*acl.text);
      if (flags & kCollectAclDigest) entry["a"] = Value::data(dataOrDigest(Bytes(acl.text->begin(), acl.text->end())));
      // What the text cannot say of the POSIX ACL travels beside it (a link has none).
      if ((flags & kCollectAclText) && !facts.isSymbolicLink)
        if (auto acls = store.posixAcls(path); acls && !acls->empty())
          entry[kCollectedPosixAclsKey] = collectedPosixAcls(*acls);
    }
  }
  std::optional<Value::Array> tags;
  // Here a link is not set apart: the facts describe the link itself, so they settle this read for
  // it too.
  if ((flags & (kCollectAttributesDigest | kCollectAttributes)) && facts.hasAttributes != false) {
    auto read = getExtendedAttributesAtPath(fm, store, path, !facts.isSymbolicLink).value;
    if (read.set && !read.set->empty()) {
      // Must come before the loop below, which moves the values out of the set.
      if (flags & kCollectTags) tags = tagsOfAttributeSet(*read.set, path);
      // Measured against the size limit: the sum of the value lengths without the names (300 and
      // 200 bytes count 500), or the serialized size when a digest is asked for.
      uint64_t total = 0;
      Value::Dictionary attributes;
      for (auto& [name, value] : *read.set) {
        total += value.size();
        attributes.emplace(name, Value::data(std::move(value)));
      }
      Value set = Value::dictionary(std::move(attributes));
      if (flags & kCollectAttributesDigest) {
        // Keys are written sorted, so equal sets give equal bytes and equal digests.
        auto serialized = serializedObject(set, kSerializeBinaryPlist);
        total = serialized ? serialized->size() : 0;
        if (serialized) entry["e"] = Value::data(dataOrDigest(*serialized));
      }
      // The set is moved away only now, after the digest has been made from it.
      if (flags & kCollectAttributes) entry["es"] = std::move(set);
      if (total > fm.settings()->maxCollectedEADataSize()) code = kAttributesTooLarge;
    }
  }
  // The comment is an attribute clients see: an item without any has none.
  if ((flags & (kCollectCommentDigest | kCollectCommentText)) && !(known && facts.hasAttributes == false)) {
    auto comment = readFinderComment(fm, store, path).value;
    if (comment && !comment->empty()) {
      if (flags & kCollectCommentText) entry["ks"] = Value::string(*comment);
      if (flags & kCollectCommentDigest)
        entry["k"] = Value::data(dataOrDigest(Bytes(comment->begin(), comment->end())));
    }
  }
  if (flags & kCollectTags) {
    // Unset means that no attribute set was at hand, so the tags need a read of their own. An
    // empty array from the set is already an answer.
    if (!tags) {
      auto stored = getFinderTagsFromFile(fm, store, path).value;
      tags = stored && stored->isArray() ? stored->arrayValue() : Value::Array{};
    }
    if (!tags->empty()) entry["t"] = Value::array(std::move(*tags));
  }
  if (flags & kCollectPathBytes) {
    // The path goes as raw bytes with a closing zero: "/a" gives three bytes.
    Bytes bytes(path.begin(), path.end());
    bytes.push_back(0);
    entry["bf"] = Value::data(std::move(bytes));
  }
  // The name is tested before the property list is opened, so other packages cost no read.
  if ((flags & kCollectBundleVersion) && facts.isPackage && isApplicationPackage(path))
    if (auto version = bundleVersion(store, path)) entry["v"] = Value::string(*version);
  return code;
}

}  // namespace ha::ops
