// A specifier's archive (one dictionary of short keys, missing entries taking defaults) and
// its copies.
#include <cstring>

#include "base/archive/archive_registry.h"
#include "base/archive/sequential_archive.h"
#include "base/fourcc.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

// Disk-image parents inside archives inside archives are read this many levels down; the
// rest of the chain is dropped, so that a crafted document cannot nest without end.
constexpr int kMaxParentDepth = 4;

// The decoding in progress on this thread: how deep in parents it is, and the manager a
// parent is given (its child's).
struct DecodeContext {
  // Stays 0 for a specifier decoded on its own; decodeParent sets 1 for its disk-image parent, 2
  // for that parent's parent, and so on.
  int depth = 0;
  std::shared_ptr<VolumeFileManager> inheritedManager;
};
// Points at a DecodeContext on decodeParent's stack, and is null while no parent is being decoded.
// It is how fromArchiveDictionary, reached through the archive registry with the dictionary alone,
// learns its depth and its child's manager.
thread_local DecodeContext* tDecode = nullptr;

// A field that would reach past the end is left as it is, so a short record can go through the
// same list of swaps as a full one.
void swap16At(Bytes& b, size_t offset) {
  if (offset + 2 > b.size()) return;
  std::swap(b[offset], b[offset + 1]);
}

void swap32At(Bytes& b, size_t offset) {
  if (offset + 4 > b.size()) return;
  std::swap(b[offset], b[offset + 3]);
  std::swap(b[offset + 1], b[offset + 2]);
}

// Reads four bytes from offset 2 without a length check, so the caller must have made sure of at
// least 6 bytes. `bigEndian` tells how the bytes are stored now, not how they should end up.
bool isAFPMountInfo(const Bytes& b, bool bigEndian) {
  uint32_t media;
  std::memcpy(&media, b.data() + 2, 4);
  if (bigEndian) media = __builtin_bswap32(media);
  return media == FourCC("afpm").value;
}

// The mount information with its header (and an AFP record's offsets and flags) swapped
// between host order and big-endian; nothing for fewer than 8 bytes.
std::optional<Bytes> swappedMountInfo(const std::optional<Bytes>& info, bool fromBigEndian) {
  if (!info || info->size() < 8) return std::nullopt;
  Bytes b = *info;
  // Decided before the first swap, because `fromBigEndian` describes the media type only while its
  // bytes are untouched.
  const bool afp = isAFPMountInfo(b, fromBigEndian);
  swap16At(b, 0);
  swap32At(b, 2);
  swap16At(b, 6);
  if (afp) {
    // Eight 16-bit fields, at offsets 10, 12 and so on to 24; with the two at 26 and 28 they are
    // swapped only in an AFP record. Other records keep what follows the 8-byte header byte for
    // byte.
    for (size_t offset = 10; offset < 26; offset += 2) swap16At(b, offset);
    swap16At(b, 26);
    swap16At(b, 28);
  }
  return b;
}

// Eight bytes, big-endian: high seconds (2), low seconds (4), fraction (2). With high 1, low
// 0x02030405 and fraction 0 they are 00 01 02 03 04 05 00 00. The fields are copied one by one, so
// padding in the struct cannot get into the archive.
Bytes dateBytes(const UTCDateTime& d) {
  Bytes b(8);
  const uint16_t high = __builtin_bswap16(d.highSeconds), fraction = __builtin_bswap16(d.fraction);
  const uint32_t low = __builtin_bswap32(d.lowSeconds);
  std::memcpy(b.data(), &high, 2);
  std::memcpy(b.data() + 2, &low, 4);
  std::memcpy(b.data() + 6, &fraction, 2);
  return b;
}

// The inverse of dateBytes. Bytes past the eighth are ignored; an entry that is missing, too short
// or not data gives nothing, and the caller keeps its default date.
std::optional<UTCDateTime> dateFromBytes(const Value* v) {
  if (!v || !v->isData() || v->dataSize() < 8) return std::nullopt;
  const Bytes& b = v->dataValue();
  uint16_t high, fraction;
  uint32_t low;
  std::memcpy(&high, b.data(), 2);
  std::memcpy(&low, b.data() + 2, 4);
  std::memcpy(&fraction, b.data() + 6, 2);
  return UTCDateTime{__builtin_bswap16(high), __builtin_bswap32(low), __builtin_bswap16(fraction)};
}

// Works on copies, so the specifier's own list keeps its mount points. Members that are not
// dictionaries pass through unchanged.
Value withoutMountPoints(const Value& list) {
  Value::Array out;
  for (const Value& member : list.arrayValue()) {
    Value m = member;
    if (m.isDictionary()) m.erase("MountPoint");
    out.push_back(std::move(m));
  }
  return Value(std::move(out));
}

// Reading entries of the dictionary.
class Entries {
 public:
  // Keeps a reference, not a copy: the dictionary must outlive this reader.
  explicit Entries(const Value::Dictionary& d) : d_(d) {}
  const Value* find(const char* key) const {
    auto it = d_.find(key);
    return it == d_.end() ? nullptr : &it->second;
  }
  bool has(const char* key) const { return find(key) != nullptr; }
  // An entry of the wrong type reads like a missing one. URLs are accepted too, because the server
  // URL ("vs14") is written as a URL value.
  std::optional<std::string> text(const char* key) const {
    const Value* v = find(key);
    if (!v || !(v->isString() || v->isURL())) return std::nullopt;
    return v->stringValue();
  }
  // An empty string reads as none.
  std::optional<std::string> nonEmptyText(const char* key) const {
    auto t = text(key);
    return t && !t->empty() ? t : std::nullopt;
  }
  std::optional<Bytes> data(const char* key) const {
    const Value* v = find(key);
    if (!v || !v->isData()) return std::nullopt;
    return v->dataValue();
  }
  // `missing` stands in only when the key is absent; a stored false stays false even where the
  // default is true.
  bool flag(const char* key, bool missing = false) const {
    const Value* v = find(key);
    return v ? v->boolValue() : missing;
  }
  void flagIfPresent(const char* key, bool& into) const {
    if (const Value* v = find(key)) into = v->boolValue();
  }
  int64_t number(const char* key, int64_t missing = 0) const {
    const Value* v = find(key);
    return v ? v->longLongValue() : missing;
  }

 private:
  const Value::Dictionary& d_;
};

// The device facts of the initial collection, read live for an archive that lacks them.
// True when the manager describes the disk.
bool readLiveDeviceFacts(VolumeSpecifierFields& f, VolumeFileManager& fm, bool diskImageOnly) {
  const std::string root = f.volumeRootPath.value_or(f.instancePath);
  if (root.empty()) return false;
  const Value info = fm.getDetailedDiskInformation(root);
  // Nothing in `f` has been touched yet, so a failed query leaves the facts as they were.
  if (!info.isDictionary() || info.count() == 0) return false;
  auto text = [&](const char* k) -> std::optional<std::string> {
    const Value* v = info.find(k);
    return v && v->isString() ? std::optional<std::string>(v->stringValue()) : std::nullopt;
  };
  auto flag = [&](const char* k) {
    const Value* v = info.find(k);
    return v && v->boolValue();
  };
  f.isDiskImage = flag("isDiskImage");
  f.isDiskImageEncrypted = flag("diskImageEncrypted");
  f.diskImagePath = text("diskImagePath");
  if (const Value* a = info.find("diskImageAlias"); a && a->isData()) f.diskImageAlias = a->dataValue();
  // This short form serves archives that hold the device facts but not the disk-image ones; going
  // on would overwrite what the archive said.
  if (diskImageOnly) return true;
  // Texts the manager does not give become empty strings here, whereas empty strings for the first
  // three read from an archive become none.
  f.deviceModel = text("DADeviceModel").value_or("");
  f.deviceProtocol = text("DADeviceProtocol").value_or("");
  f.deviceGUID = text("DAVolumeUUID").value_or("");
  f.mediaGUID = text("DAMediaUUID").value_or("");
  f.isCoreStorageVolume = flag("isCoreStorage");
  f.isSSD = flag("isSSD");
  f.isAPFSVolume = flag("isAPFS");
  // On an APFS volume the manager's "isEncrypted" counts only if the manager can detect APFS
  // encryption; otherwise the result is false even when the flag is set. On other volumes the flag
  // is taken as it is.
  f.isFileVaultEncrypted = !(f.isAPFSVolume && !fm.detectsAPFSEncryption()) && flag("isEncrypted");
  return true;
}

VolumeSpecifierPtr decodeParent(const Bytes& archive, const std::shared_ptr<VolumeFileManager>& manager, int depth) {
  DecodeContext context{depth, manager};
  // Decodes nest, since a parent may hold a parent of its own, so the outer context is kept and
  // put back for the rest of the child's decoding.
  DecodeContext* outer = tDecode;
  tDecode = &context;
  auto decoded = unarchiveSequential(archive);
  tDecode = outer;
  if (!decoded) return nullptr;
  // An archive that holds some other class of object gives null, and the child is then made
  // without a parent.
  auto parent = std::dynamic_pointer_cast<VolumeSpecifier>(decoded->objectValue());
  // The archive has no entry for this mark, so it is set again after decoding.
  if (parent) parent->updateFields([](VolumeSpecifierFields& p) { p.isDiskImageParentVolume = true; });
  return parent;
}

}  // namespace

Value::Dictionary VolumeSpecifier::archiveDictionary() const {
  registerArchiveClass();
  // One snapshot, so the recorded facts written below belong together even if another thread
  // changes the specifier meanwhile.
  const Fields f = fields();
  Value::Dictionary d;
  auto text = [&](const char* key, const std::optional<std::string>& s) {
    if (s) d[key] = Value(*s);
  };
  auto data = [&](const char* key, const std::optional<Bytes>& b) {
    if (b) d[key] = Value(*b);
  };
  auto flag = [&](const char* key, bool b) { d[key] = Value::boolean(b); };
  // Unsigned 32-bit facts pass through a signed number and come back by the cast in
  // fromArchiveDictionary: a block size of 0xFFFFFFFF is written as -1 and read as 0xFFFFFFFF
  // again.
  auto number = [&](const char* key, int64_t n) { d[key] = Value(int32_t(n)); };
  text("vs00", f.volumeName);
  text("vs01", f.volumeRootPath);
  // Stored big-endian whatever the host order; a record shorter than 8 bytes is left out.
  data("vs02", swappedMountInfo(f.serverMountInfo, false));
  flag("vs03", f.fsOnServer);
  flag("vs04", f.fsOnRemovableMedia);
  flag("vs05", f.supportsLargeFiles);
  flag("vs06", f.supportsSymbolicLinks);
  number("vs07", f.nameLengthLimit);
  d["vs08"] = Value(dateBytes(f.creationDate));
  number("vs09", f.blockSize);
  number("vs10", f.fileSystemID);
  number("vs11", f.signature);
  data("vs12", f.serverAlias);
  if (f.serverURL) d["vs14"] = Value::url(*f.serverURL);
  number("vs15", f.serverMedia);
  number("vs16", f.bufferSize);
  // Without this entry the reader chooses the manager itself: the child's for a parent, else a new
  // local one.
  if (f.encodeFileManager)
    if (auto fm = fileManager()) d["vs17"] = Value::object(fm);
  flag("vs18", f.caseSensitive);
  flag("vs19", f.ignoresOwnership);
  flag("vs20", f.readOnly);
  text("vs21", f.volumeFormat);
  flag("vs22", f.strictVolumeIdentification);
  flag("vs23", f.supportsACLs);
  flag("vs24", f.deviceInfoValid);
  text("vs25", f.deviceModel);
  text("vs26", f.deviceProtocol);
  text("vs27", f.deviceGUID);
  flag("vs28", f.supportsHFSCompression);
  text("vs29", f.deviceLastKnownPartitionScheme);
  flag("vs30", f.allowSmartScan);
  flag("vs31x", f.aggressiveSmartScan);
  number("vs32", f.assertOwnershipFlags);
  data("vs33", f.volumeIconTIFF);
  flag("vs34", f.isDiskImage);
  flag("vs35", f.isDiskImageEncrypted);
  text("vs36", f.diskImagePath);
  data("vs37", f.diskImageAlias);
  flag("vs38", f.isFileVaultEncrypted);
  text("vs39", f.mediaGUID);
  // The parent is a complete archive of its own, kept as data. The reader can therefore stop at
  // its depth limit without decoding what lies inside.
  if (f.diskImageParentVolume)
    if (auto parent = archiveSequential(Value::object(f.diskImageParentVolume))) d["vs40"] = Value(*parent);
  flag("vs41", f.isCoreStorageVolume);
  flag("vs42", f.isSSD);
  flag("vs43", f.isAPFSVolume);
  flag("vs44", f.isAPFSGroupedVolume);
  text("vs45", f.apfsVolumeGroupID);
  if (f.apfsVolumeGroupList) d["vs46"] = withoutMountPoints(*f.apfsVolumeGroupList);
  flag("vs47", f.isAPFSSystemRoleVolume);
  flag("vs48", f.isAPFSDataRoleVolume);
  return d;
}

VolumeSpecifierPtr VolumeSpecifier::fromArchiveDictionary(const Value::Dictionary& keys) {
  const Entries e(keys);
  // Read before any parent is decoded; it decides below whether this specifier may have a parent
  // at all.
  const int depth = tDecode ? tDecode->depth : 0;

  // 1. The manager: the archived one (only a file manager class), else the child's, else
  // a new local one.
  std::shared_ptr<VolumeFileManager> fm;
  if (const Value* archived = e.find("vs17")) {
    fm = std::dynamic_pointer_cast<VolumeFileManager>(archived->objectValue());
    // A manager entry that cannot be used rejects the whole specifier instead of quietly falling
    // back to a local manager.
    if (!fm) return nullptr;
  } else if (tDecode && tDecode->inheritedManager) {
    fm = tDecode->inheritedManager;
  } else {
    fm = std::make_shared<LocalVolumeFileManager>();
  }
  Fields f;
  // Size statistics are not archived, so a decoded specifier starts with the "cannot determine"
  // text and -1 until a refresh fills them in.
  f.volumeStatsSummary = volumeModelText("VOLUME_CANT_DETERMINE_SIZE");
  f.volumePercentFull = -1;

  // 2. Identity.
  f.volumeName = e.text("vs00");
  f.volumeRootPath = e.text("vs01");
  // The instance path has no entry of its own; it is taken from the root path and is empty when
  // there is none.
  f.instancePath = f.volumeRootPath.value_or("");
  f.serverAlias = e.data("vs12");
  f.serverURL = e.text("vs14");
  f.volumeFormat = e.text("vs21");
  f.serverMountInfo = swappedMountInfo(e.data("vs02"), true);
  // "vs33" wins over "vs13", which archiveDictionary does not write but which is still read.
  if (auto icon = e.data("vs33")) {
    f.volumeIconTIFF = icon;
  } else if (auto old = e.data("vs13")) {
    f.volumeIconTIFF = old;
  }
  f.serverMedia = uint32_t(e.number("vs15"));
  f.fsOnServer = e.flag("vs03");
  f.fsOnRemovableMedia = e.flag("vs04");
  f.supportsLargeFiles = e.flag("vs05");
  f.supportsSymbolicLinks = e.flag("vs06");
  f.nameLengthLimit = int32_t(e.number("vs07"));
  f.blockSize = uint32_t(e.number("vs09"));
  f.fileSystemID = uint16_t(e.number("vs10"));
  f.signature = uint16_t(e.number("vs11"));
  f.assertOwnershipFlags = uint16_t(e.number("vs32"));
  if (auto date = dateFromBytes(e.find("vs08"))) f.creationDate = *date;
  // The HFS signature is not believed when the format text names ZFS: 0x4244 becomes 0, while any
  // other signature is kept.
  if (f.volumeFormat && f.volumeFormat->find("ZFS") != std::string::npos && f.signature == kSignatureHFS)
    f.signature = 0;

  // 3. Capabilities.
  f.bufferSize = uint32_t(e.number("vs16", kDefaultVolumeBufferSize));
  // An archive without the answer leaves the test owed, rather than recording the volume as
  // case-insensitive for good.
  if (e.has("vs18")) {
    f.caseSensitive = e.flag("vs18");
  } else {
    f.needsCaseSensitiveTest = true;
  }
  e.flagIfPresent("vs19", f.ignoresOwnership);
  e.flagIfPresent("vs20", f.readOnly);
  e.flagIfPresent("vs23", f.supportsACLs);
  e.flagIfPresent("vs28", f.supportsHFSCompression);
  // Without an entry, identification is strict except for a server volume whose signature is not
  // HFS Plus: a local volume gives true, a server volume with 0x482B true, a server volume with 0
  // false.
  f.strictVolumeIdentification =
      e.has("vs22") ? e.flag("vs22") : !(f.fsOnServer && f.signature != kSignatureHFSPlus);

  // 4-6. Device facts.
  if (e.has("vs24")) {
    // Three cases follow: facts recorded as valid are read from the archive, facts recorded as
    // invalid are cleared below, and with no record at all the manager is asked.
    f.deviceInfoValid = e.flag("vs24");
    if (f.deviceInfoValid) {
      f.deviceModel = e.nonEmptyText("vs25");
      f.deviceProtocol = e.nonEmptyText("vs26");
      f.deviceGUID = e.nonEmptyText("vs27");
      f.mediaGUID = e.text("vs39");
      f.isFileVaultEncrypted = e.flag("vs38");
      f.isCoreStorageVolume = e.flag("vs41");
      f.isAPFSVolume = e.flag("vs43");
      f.isSSD = e.flag("vs42");
      if (e.has("vs44")) {
        f.isAPFSGroupedVolume = e.flag("vs44");
        f.isAPFSSystemRoleVolume = e.flag("vs47");
        f.isAPFSDataRoleVolume = e.flag("vs48");
        f.apfsVolumeGroupID = e.text("vs45");
        if (const Value* list = e.find("vs46"); list && list->isArray()) f.apfsVolumeGroupList = *list;
        // A grouped volume with neither role is not accepted: marking the facts invalid makes the
        // step below clear them, including the disk-image facts read in between.
        if (f.isAPFSGroupedVolume && !f.isAPFSSystemRoleVolume && !f.isAPFSDataRoleVolume) f.deviceInfoValid = false;
      }
      if (e.has("vs34")) {
        f.isDiskImage = e.flag("vs34");
        f.isDiskImageEncrypted = e.flag("vs35");
        f.diskImagePath = e.nonEmptyText("vs36");
        f.diskImageAlias = e.data("vs37");
        // Depths 0 to 3 decode a parent, at depths 1 to 4; a specifier at depth 4 drops its own. A
        // chain thus keeps at most four parents.
        if (auto parent = e.data("vs40"); parent && depth < kMaxParentDepth)
          f.diskImageParentVolume = decodeParent(*parent, fm, depth + 1);
      } else if (!f.fsOnServer) {
        readLiveDeviceFacts(f, *fm, true);
      }
      // Archived facts may be out of date, so they serve for now and a later refresh is asked for.
      f.needsDeviceInfoRefresh = true;
    }
  } else {
    // Server volumes are never asked about a disk; their device facts simply count as invalid.
    f.deviceInfoValid = !f.fsOnServer && readLiveDeviceFacts(f, *fm, false);
  }
  // Clears whatever was partly filled in, so invalid facts never sit beside leftover values.
  if (!f.deviceInfoValid) {
    f.deviceInfoValid = false;
    f.clearDeviceFacts();
  }

  // 7. The rest.
  f.deviceLastKnownPartitionScheme = e.text("vs29");
  f.mountCheckPath = f.volumeRootPath;
  // Without an entry, smart scan is allowed for local volumes and not for server volumes.
  f.allowSmartScan = e.has("vs30") ? e.flag("vs30") : !f.fsOnServer;
  f.aggressiveSmartScan = e.flag("vs31x");

  auto specifier = make(std::move(f));
  // Attached last, when the facts are complete, because following a connected manager may start a
  // collection or refresh that works on them.
  specifier->setFileManager(fm);
  return specifier;
}

// May be called repeatedly: once the class is registered it answers true without adding it again.
// The local manager's class is registered too, since a specifier's archive may contain such a
// manager.
bool VolumeSpecifier::registerArchiveClass() {
  LocalVolumeFileManager::registerArchiveClass();
  ArchiveRegistry& registry = ArchiveRegistry::shared();
  if (registry.find(kArchiveClassName)) return true;
  return registry.add(dictionaryArchiveClass(
      {{kArchiveClassName, 0}, {"NSObject", 0}},
      [](const Archivable& o) { return static_cast<const VolumeSpecifier&>(o).archiveDictionary(); },
      [](const Value::Dictionary& keys) -> std::shared_ptr<Archivable> { return fromArchiveDictionary(keys); }));
}

VolumeSpecifierPtr VolumeSpecifier::copy() const {
  Fields f = fields();
  // What belongs to this specifier's live state stays behind.
  f.volumeIcon.reset();
  // Dropped together with the retrieved mark, so the copy asks its own manager for the icon
  // instead of counting this one as final.
  f.volumeIconTIFF.reset();
  f.volumeIconRetrieved = false;
  f.inUse = false;
  f.mountedByMe = false;
  f.diskImageParentMountedByMe = false;
  f.lastMountCheck.reset();
  f.lastUserPromptTimestamp.reset();
  // The parent is copied as well, and its parents in turn, so that changes to the copy's parent do
  // not reach the original's.
  if (f.diskImageParentVolume) {
    f.diskImageParentVolume = f.diskImageParentVolume->copy();
    f.diskImageParentVolume->updateFields([](Fields& p) { p.isDiskImageParentVolume = true; });
  }
  auto copied = make(std::move(f));
  // The copy gets its own manager, so connecting or disconnecting one specifier leaves the other
  // alone. If this specifier has no manager, the copy has none either.
  if (auto fm = fileManager()) copied->setFileManager(fm->newUnconnectedManager());
  return copied;
}

}  // namespace ha::pane
