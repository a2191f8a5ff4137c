/*
 * Builds attribute records from a path or a catalog entry, then answers questions about a record's
 * item through the file manager's operations. Many readers first use what the record already
 * holds, such as a digest or an empty mark, and only then ask the record for its full path and go
 * to the store. Several functions pair a usable fallback with a nonzero code, so a caller has to
 * look at both halves of the outcome. The readers take the record as const, except
 * readPackageAggregate, which writes its totals into the record and shares them through the
 * manager's package cache.
 */
#include "pane/model/file_attribute_read.h"

#include <algorithm>
#include <cstring>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/aggregation.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/ops/item_info.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"
#include "filemanager/ops/volume_records.h"
#include "filemanager/ops/volumes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/paths.h"
#include "pane/model/file_attribute_codes.h"
#include "pane/model/model_texts.h"

namespace ha::fileattr {

namespace {

using ops::LastError;

// Stands in when a collection gives no item yet reports code 0, so that a missing record never
// comes with a success code.
constexpr int16_t kCollectionFailed = -3285;
// Digests only as asked; no reference and no name.
constexpr uint32_t kCollectionBase = 0x0C000000;
// Everything left out but the attributes' digest.
constexpr uint32_t kAttributesDigestOnly = 0xFDFF0002;

// Converts UTF-16 units to UTF-8 by hand. The length is capped at 255, the capacity of the name's
// array, so a larger stored length cannot make the copy read past it.
std::string utf8OfUnicodeName(const HFSUniStr255& name) {
  std::u16string units(reinterpret_cast<const char16_t*>(name.unicode), std::min<size_t>(name.length, 255));
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // Joins a surrogate pair into one code point, and the ++i consumes the second half so the loop
    // does not meet it again. For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, which the last branch writes as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes: the top five bits go into the lead byte and the low six into the next. 0xE9
      // becomes C3 A9.
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The reference's opaque bytes are copied into the store's own reference type, so that type must
// be at least as long as `hidden`. An empty path with code 0 counts as a failure and is reported
// as kFileNotFoundErr, so callers can rely on a nonzero code whenever the path is absent.
ops::Outcome<std::optional<std::string>> pathOfReference(VLFileManager& fm, const FSRef& ref) {
  macfs::ItemRef item;
  std::memcpy(item.bytes.data(), ref.hidden, sizeof ref.hidden);
  auto r = ops::convertFSRefToPath(fm, fm.store(), item).value;
  if (r.code != 0 || r.path.empty()) return {std::nullopt, LastError::code(r.code ? r.code : kFileNotFoundErr)};
  return {r.path, LastError::code(0)};
}

// The digest of a text read by `read`: empty data for none, the read's code for a failure.
template <class Read>
ops::Outcome<Bytes> digestOfText(const std::optional<Bytes>& own, Read read) {
  // A digest already in the record wins even if it is empty, and `read` is then never run.
  if (own) return {*own, LastError::code(0)};
  auto text = read();
  if (text.leaves.value() != 0 || !text.value || text.value->empty()) return {Bytes{}, text.leaves};
  return {textDigest(*text.value), LastError::code(0)};
}

// The name is looked up through the item's path, not from the numeric ID, which serves only for
// the fallback. Group 20 without a name gives "(20)". A record without a path gets the same
// fallback with code 0, since no lookup was tried.
ops::Outcome<std::string> accountName(VLFileManager& fm, const FileAttributeInfo& record, bool group) {
  const uint32_t id = group ? record.catalog.permissions.groupID : record.catalog.permissions.userID;
  int32_t code = 0;
  if (auto path = record.fileFullPath()) {
    auto a = ops::fileAttributesAtPath(fm, fm.store(), *path, false);
    if (a.value) {
      const auto& name = group ? a.value->groupName : a.value->ownerName;
      if (name) return {*name, LastError::code(0)};
    }
    code = a.leaves.value();
  }
  return {"(" + std::to_string(id) + ")", LastError::code(code)};
}

// Shared by isWritable and isReadable. Without a path the answer is false with kParamErr, so false
// alone does not mean that the item was asked.
template <class Ask>
ops::Outcome<bool> askOfPath(VLFileManager& fm, const FileAttributeInfo& record, Ask ask) {
  auto path = record.fileFullPath();
  if (!path) return {false, LastError::code(kParamErr)};
  return ask(fm, fm.store(), *path);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

ops::Outcome<std::optional<FileAttributeInfo>> readFileAttributes(VLFileManager& fm, const std::string& path,
                                                                  uint32_t flags) {
  // Only the three low bits come from the caller, and the base leaves those clear. Flags of 0xF
  // thus give 0x0C000007, and a caller cannot switch on other collection options.
  const uint32_t aux = (flags & 7) | kCollectionBase;
  auto collected = ops::perform(fm, "collectFileInfoAtPath:auxData:mappingDelegate:", {AuditArg::text(path)},
                                ops::collectItemAtPath, path, aux);
  if (!collected.value) {
    const int32_t code = collected.leaves.value();
    return {std::nullopt, LastError::code(code ? code : kCollectionFailed)};
  }
  const ops::CollectedItem& item = *collected.value;
  FileAttributeInfo r;
  // A missing catalog or stat part is replaced by a zeroed one, so the steps below need no further
  // checks for absence.
  r.catalog = item.catalog.value_or(FSCatalogInfo{});
  const StructStat st = item.status.value_or(StructStat{});
  r.parentPath = deletingLastPathComponent(path);
  r.name = lastPathComponent(path);
  r.applyStat(st);
  // For a regular file the stat's size replaces a differing catalog size. A zeroed stat has no
  // regular-file mode and so cannot wipe the catalog's size here.
  if ((st.st_mode & 0xF000) == 0x8000 && uint64_t(st.st_size) != r.catalog.dataLogicalSize)
    r.catalog.dataLogicalSize = uint64_t(st.st_size);
  // A name with a leading dot is marked invisible even if the catalog's Finder flags do not say
  // so.
  if (!r.name->empty() && (*r.name)[0] == '.') r.setFileFinderFlags(r.fileFinderFlags() | kFinderInvisible);
  // A symbolic link gets the alias flag and the link type in its Finder info. Other items lose a
  // link type left behind, so that the type agrees with the state bit.
  if (r.stateBit(FileAttributeInfo::kSymLink)) {
    r.setFileFinderFlags(r.fileFinderFlags() | kFinderAlias);
    setHostWord(r.catalog.finderInfo, kLinkType);
  } else {
    r.removeStaleLinkType();
  }
  // Comes after the link step so that a folder ends up without the alias flag, whatever was set
  // before. An unknown package state counts as no package.
  if (r.catalog.nodeFlags & kNodeFolder) {
    r.setFileIsPackage(item.isPackage.value_or(false));
    r.setFileFinderFlags(r.fileFinderFlags() & ~kFinderAlias);
  }
  // Separates "not asked" from "asked and empty". An unrequested digest leaves its empty bit
  // alone, so a later reader still goes to the item, while a requested one whose key is missing
  // sets the bit and spares that read.
  auto digestFrom = [&](uint32_t bit, const char* key, FileAttributeInfo::StateBit emptyBit,
                        std::optional<Bytes>& digest) {
    if (!(flags & bit)) return;
    auto v = item.keys.find(key);
    const bool found = v != item.keys.end();
    r.setStateBit(emptyBit, !found);
    digest = found ? std::optional<Bytes>(v->second.dataValue()) : std::nullopt;
  };
  digestFrom(1, "a", FileAttributeInfo::kEmptyACL, r.aclDigest);
  digestFrom(2, "e", FileAttributeInfo::kEmptyExtendedAttributes, r.attributesDigest);
  digestFrom(4, "k", FileAttributeInfo::kEmptyFinderComment, r.commentDigest);
  return {std::move(r), LastError::code(0)};
}

ops::Outcome<FileAttributeInfo> fileAttributesFromCatalog(VLFileManager& fm, const FSRef& ref,
                                                          const FSCatalogInfo& catalog, const HFSUniStr255& name,
                                                          const std::optional<std::string>& path) {
  // Holds at most one failure: if the path cannot be made, the lstat is not tried, so its code
  // cannot overwrite this one.
  int32_t code = 0;
  std::optional<std::string> full = path;
  if (!full) {
    auto made = pathOfReference(fm, ref);
    full = made.value;
    code = made.leaves.value();
  }
  std::optional<StructStat> st;
  std::optional<bool> package;
  if (full) {
    auto r = ops::lstatPath(fm, fm.store(), *full, nullptr);
    if (r.value.result == 0) {
      st = r.value.record;
    } else {
      ha::logError("Failed to lstat(%s", full->c_str());
      // A failed lstat is never reported as 0. The record is still built below, without the stat's
      // facts.
      code = r.leaves.value() ? r.leaves.value() : kIOErr;
    }
    if (catalog.nodeFlags & kNodeFolder) package = ops::isFilePackageAtPath(fm, fm.store(), *full).value;
  }
  auto parent = full ? std::optional<std::string>(deletingLastPathComponent(*full)) : std::nullopt;
  auto record = FileAttributeInfo::fromCatalog(parent, catalog, st ? &*st : nullptr, package, utf8OfUnicodeName(name));
  // The stat's facts, but not its size: this form keeps the catalog's.
  record.catalog.dataLogicalSize = catalog.dataLogicalSize;
  return {std::move(record), LastError::code(code)};
}

// Here the caller supplies stat, package state and name, so only the parent comes from the
// reference. If that conversion fails the parent is an empty string, and the record is returned
// with the conversion's code.
ops::Outcome<FileAttributeInfo> fileAttributesFromCatalog(VLFileManager& fm, const FSRef& ref,
                                                          const FSCatalogInfo& catalog, const VL64_64_stat* lstatInfo,
                                                          bool isPackage, const std::string& name) {
  auto full = pathOfReference(fm, ref);
  const std::string parent = full.value ? deletingLastPathComponent(*full.value) : std::string();
  return {FileAttributeInfo::fromCatalog(parent, catalog, lstatInfo, isPackage, name), full.leaves};
}

// ---- Comment, attributes, tags and ACL -------------------------------------------------

ops::Outcome<std::optional<std::string>> readFinderComment(VLFileManager& fm, const FileAttributeInfo& record) {
  if (record.hasEmptyFinderComment()) return {std::string(), LastError::code(0)};
  auto read = ops::readFinderComment(fm, fm.store(), record.fileFullPath());
  // No attribute, or a volume that keeps none, is an item without a comment.
  const int32_t code = read.leaves.value();
  // The two tolerated codes fall through to the next line, where the absent value becomes "" and
  // the code is reset to 0. Other codes give no value, which keeps a failed read distinct from an
  // empty comment.
  if (code != 0 && code != kDarwinENOATTR && code != kDarwinENOTSUP) return {std::nullopt, read.leaves};
  return {read.value.value_or(""), LastError::code(0)};
}

ops::Outcome<std::optional<Value>> readExtendedAttributes(VLFileManager& fm, const FileAttributeInfo& record) {
  if (record.hasEmptyExtendedAttributes()) return {std::nullopt, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {std::nullopt, LastError::code(kParamErr)};
  auto read = ops::getExtendedAttributesAtPath(fm, fm.store(), *path, !record.fileIsSymLink());
  // An absent set and an empty one both give no value; the read's code is what tells a failure
  // from an item without attributes.
  if (!read.value.set || read.value.set->empty()) return {std::nullopt, read.leaves};
  Value::Dictionary d;
  for (auto& [name, bytes] : *read.value.set) d.emplace(name, Value(bytes));
  return {Value(std::move(d)), LastError::code(0)};
}

// Counts by reading the whole dictionary, values included. A failed read also counts as 0, so its
// code is passed on with the missing text.
ops::Outcome<std::optional<std::string>> extendedAttributesSummary(VLFileManager& fm, const FileAttributeInfo& record) {
  auto attributes = readExtendedAttributes(fm, record);
  const size_t count = attributes.value ? attributes.value->count() : 0;
  if (count == 0) return {std::nullopt, attributes.leaves};
  if (count == 1) return {modelText("SINGLE_EA_PROP_SUMMARY"), LastError::code(0)};
  return {formatCount(modelText("MULTI_EA_PROP_SUMMARY"), count), LastError::code(0)};
}

ops::Outcome<std::optional<std::string>> readACLText(VLFileManager& fm, const FileAttributeInfo& record) {
  if (record.hasEmptyACL()) return {std::nullopt, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {std::nullopt, LastError::code(kParamErr)};
  auto read = ops::getACLAsStringAtNSPath(fm, fm.store(), *path);
  return {read.value.text, read.leaves};
}

ops::Outcome<Bytes> finderCommentDigest(VLFileManager& fm, const FileAttributeInfo& record) {
  return digestOfText(record.commentDigest, [&] { return readFinderComment(fm, record); });
}

ops::Outcome<Bytes> aclDigest(VLFileManager& fm, const FileAttributeInfo& record) {
  return digestOfText(record.aclDigest, [&] { return readACLText(fm, record); });
}

// Attributes are a dictionary and not a text, so digestOfText does not fit. The store is asked for
// a collection holding just this digest, under the same "e" key that readFileAttributes uses.
ops::Outcome<Bytes> extendedAttributesDigest(VLFileManager& fm, const FileAttributeInfo& record) {
  if (record.attributesDigest) return {*record.attributesDigest, LastError::code(0)};
  if (record.hasEmptyExtendedAttributes()) return {Bytes{}, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {Bytes{}, LastError::code(kParamErr)};
  auto collected = ops::collectItemAtPath(fm, fm.store(), *path, kAttributesDigestOnly);
  if (!collected.value) return {Bytes{}, collected.leaves};
  auto e = collected.value->keys.find("e");
  return {e != collected.value->keys.end() ? e->second.dataValue() : Bytes{}, collected.leaves};
}

// ---- A package's aggregate -------------------------------------------------------------

ops::Outcome<bool> readPackageAggregate(VLFileManager& fm, FileAttributeInfo& record) {
  // packageDate doubles as the mark for "already read", so a caller that wants fresh totals must
  // clear it first.
  if (!record.fileIsPackage() || record.packageDate) return {false, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {false, LastError::code(kParamErr)};
  if (auto cached = fm.packageAggregationCache().cachedPackage(*path)) {
    record.packageDate = cached->find("d") ? std::optional<double>(cached->find("d")->dateValue()) : std::nullopt;
    record.catalog.dataLogicalSize = cached->find("s") ? cached->find("s")->unsignedLongLongValue() : 0;
    // The aggregate goes wholly into the data size. Leaving the resource size in place would count
    // it twice wherever the two are added.
    record.catalog.rsrcLogicalSize = 0;
    record.catalog.valence = cached->find("c") ? cached->find("c")->unsignedIntValue() : 0;
    record.setPackageSizeCalculated(true);
    return {true, LastError::code(0)};
  }
  auto totals = ops::aggregateFolderAtNSPath(fm, fm.store(), *path);
  // Returns before the first write to the record, which is what keeps it unchanged on failure.
  if (!totals.value.ok) return {false, LastError::code(totals.leaves.value() ? totals.leaves.value() : kIOErr)};
  const auto own = record.fileModificationDateDirect();
  std::optional<double> date = totals.value.date;
  // Takes the later of the contents' date and the package's own. With contents at 100 and the
  // package at 250 the result is 250; if the contents give no date, the package's own is used.
  if (!date || (own && *own > *date)) date = own;
  record.packageDate = date;
  record.catalog.dataLogicalSize = totals.value.size;
  record.catalog.rsrcLogicalSize = 0;
  record.catalog.valence = totals.value.valence;
  record.setPackageSizeCalculated(true);
  // The date stored here already includes the package's own, so the cache branch above takes it
  // without comparing again.
  fm.packageAggregationCache().updateCachedPackage(*path, date.value_or(0), totals.value.size, totals.value.valence);
  return {true, LastError::code(0)};
}

// ---- The item's other facts ------------------------------------------------------------

ops::Outcome<std::string> userName(VLFileManager& fm, const FileAttributeInfo& record) {
  return accountName(fm, record, false);
}
ops::Outcome<std::string> groupName(VLFileManager& fm, const FileAttributeInfo& record) {
  return accountName(fm, record, true);
}

// Without a path the item is called regular with code 0, whereas a failed lookup gives the unknown
// type with the lookup's code.
ops::Outcome<std::string> fileType(VLFileManager& fm, const FileAttributeInfo& record) {
  if (auto type = record.fileTypeFromState()) return {*type, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {"NSFileTypeRegular", LastError::code(0)};
  auto a = ops::fileAttributesAtPath(fm, fm.store(), *path, false);
  return {a.value ? ops::fileTypeName(a.value->metadata.status) : "NSFileTypeUnknown", a.leaves};
}

ops::Outcome<bool> isWritable(VLFileManager& fm, const FileAttributeInfo& record) {
  return askOfPath(fm, record, ops::isWritableFileAtPath);
}
ops::Outcome<bool> isReadable(VLFileManager& fm, const FileAttributeInfo& record) {
  return askOfPath(fm, record, ops::isReadableFileAtPath);
}

// A link's name is returned without asking the store. An empty answer for other items falls back
// to the record's name but keeps the lookup's code.
ops::Outcome<std::optional<std::string>> displayName(VLFileManager& fm, const FileAttributeInfo& record) {
  if (record.fileIsSymLink()) return {record.name, LastError::code(0)};
  auto path = record.fileFullPath();
  if (!path) return {record.name, LastError::code(0)};
  auto shown = ops::displayNameAtPath(fm, fm.store(), *path);
  if (!shown.value.text.empty()) return {shown.value.text, LastError::code(0)};
  return {record.name, shown.leaves};
}

ops::Outcome<std::string> fileKind(VLFileManager& fm, const FileAttributeInfo& record) {
  auto path = record.fileFullPath();
  if (!path) return {record.fileKind(), LastError::code(0)};
  auto r = ops::documentKindStringAtPath(fm, fm.store(), *path).value;
  // The kind drawn from the record alone is still given, with the code to show that the document
  // kind is missing.
  if (r.code != 0) return {record.fileKind(), LastError::code(r.code)};
  return {record.fileKind(r.kind), LastError::code(0)};
}

// An absent path is passed on as it is and left to the conversion to judge. Success without a
// reference is turned into kParamErr, so volumeRefNum can forward the code unchanged.
ops::Outcome<std::optional<FSRef>> itemReference(VLFileManager& fm, const FileAttributeInfo& record) {
  auto r = ops::convertNSPath(fm, fm.store(), record.fileFullPath()).value;
  if (r.code != 0 || !r.ref) {
    ha::logError("Cannot generate requeste FSRef!");
    return {std::nullopt, LastError::code(r.code ? r.code : kParamErr)};
  }
  FSRef out;
  std::memcpy(out.hidden, r.ref->bytes.data(), sizeof out.hidden);
  return {out, LastError::code(0)};
}

ops::Outcome<int16_t> volumeRefNum(VLFileManager& fm, const FileAttributeInfo& record) {
  // Volume 0 means not known. The number is then found in two steps, path to reference and
  // reference to volume, and either failure returns 0 with its code.
  if (record.catalog.volume != 0) return {record.catalog.volume, LastError::code(0)};
  auto ref = itemReference(fm, record);
  if (!ref.value) return {0, ref.leaves};
  macfs::ItemRef item;
  std::memcpy(item.bytes.data(), ref.value->hidden, sizeof ref.value->hidden);
  auto r = ops::getVolumeContainingFSRef(fm, fm.store(), item).value;
  if (r.code != 0) return {0, LastError::code(r.code)};
  return {r.volume, LastError::code(0)};
}

ops::Outcome<int32_t> fileSystemKind(VLFileManager& fm, const FileAttributeInfo& record) {
  auto r = ops::getInfoForVolumeAtPath(fm, fm.store(), record.fileFullPath()).value;
  if (r.code != 0) return {-1, LastError::code(r.code)};
  // ID 1 with signature 0x4244 gives 0x00014244. An ID of 0x8000 or more makes the result
  // negative, so a failure has to be told by the code and not by the sign.
  return {int32_t(uint32_t(r.info.filesystemID) << 16 | r.info.signature), LastError::code(0)};
}

}  // namespace ha::fileattr
