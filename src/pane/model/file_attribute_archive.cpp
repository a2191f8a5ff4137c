// The record's sequential archive: ten objects. The catalog record travels big-endian
// field by field, except the Finder information blocks (bytes 76-107), which stay in host
// order as the other side keeps them. The 8-byte security reference (68-75) is written as
// zeros and never read back: a reference from a file is no live reference.
#include <cstring>

#include "base/archive/archive_registry.h"
#include "pane/model/file_attribute_info.h"

using namespace ha;

namespace {

constexpr size_t kCatalogBytes = 148;
// The offsets written out below end with a four-byte field at 144, so a record of another size
// must not compile against them.
static_assert(sizeof(FSCatalogInfo) == kCatalogBytes);

// Takes the low `width` bytes of v, highest first: 0x0102 at width 2 is stored as 01 02. The
// buffer must already reach at + width, because indexing does not grow it.
void putBE(Bytes& out, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = uint8_t(v >> (8 * (width - 1 - i)));
}
// Undoes putBE: each step moves the earlier bytes up by eight bits, so 01 02 reads as 0x0102.
// Callers make sure of the length and cast the result to the field's own width.
uint64_t getBE(const Bytes& in, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | in[at + i];
  return v;
}

// Fills eight bytes, split 2 + 4 + 2, which is why the catalog's dates start 8 apart (16, 24, 32,
// 40, 48).
void putDate(Bytes& out, size_t at, const UTCDateTime& d) {
  putBE(out, at, d.highSeconds, 2);
  putBE(out, at + 2, d.lowSeconds, 4);
  putBE(out, at + 6, d.fraction, 2);
}
UTCDateTime getDate(const Bytes& in, size_t at) {
  return {uint16_t(getBE(in, at, 2)), uint32_t(getBE(in, at + 2, 4)), uint16_t(getBE(in, at + 6, 2))};
}

Bytes catalogBytes(const FSCatalogInfo& c) {
  Bytes b(kCatalogBytes, 0);
  putBE(b, 0, c.nodeFlags, 2);
  // The cast keeps the bits of a negative volume number: -100 is stored as FF 9C, and catalogOf
  // casts it back to -100.
  putBE(b, 2, uint16_t(c.volume), 2);
  putBE(b, 4, c.parentDirID, 4);
  putBE(b, 8, c.nodeID, 4);
  b[12] = c.sharingFlags;
  b[13] = c.userPrivileges;
  b[14] = c.reserved1;
  b[15] = c.reserved2;
  putDate(b, 16, c.createDate);
  putDate(b, 24, c.contentModDate);
  putDate(b, 32, c.attributeModDate);
  putDate(b, 40, c.accessDate);
  putDate(b, 48, c.backupDate);
  putBE(b, 56, c.permissions.userID, 4);
  putBE(b, 60, c.permissions.groupID, 4);
  b[64] = c.permissions.reserved1;
  b[65] = c.permissions.userAccess;
  putBE(b, 66, c.permissions.mode, 2);
  // Both blocks are copied raw because the record's accessors read them with hostWord and
  // hostHalf; swapping here would garble types and flags.
  std::memcpy(b.data() + 76, c.finderInfo, 16);
  std::memcpy(b.data() + 92, c.extFinderInfo, 16);
  putBE(b, 108, c.dataLogicalSize, 8);
  putBE(b, 116, c.dataPhysicalSize, 8);
  putBE(b, 124, c.rsrcLogicalSize, 8);
  putBE(b, 132, c.rsrcPhysicalSize, 8);
  putBE(b, 140, c.valence, 4);
  putBE(b, 144, c.textEncodingHint, 4);
  return b;
}

// Must use the same offsets as catalogBytes, so a change to one belongs in both. It needs 148
// bytes, which fromArchiveObjects checks; the value-initialised record leaves the skipped
// reference at zero.
FSCatalogInfo catalogOf(const Bytes& b) {
  FSCatalogInfo c{};
  c.nodeFlags = uint16_t(getBE(b, 0, 2));
  c.volume = int16_t(getBE(b, 2, 2));
  c.parentDirID = uint32_t(getBE(b, 4, 4));
  c.nodeID = uint32_t(getBE(b, 8, 4));
  c.sharingFlags = b[12];
  c.userPrivileges = b[13];
  c.reserved1 = b[14];
  c.reserved2 = b[15];
  c.createDate = getDate(b, 16);
  c.contentModDate = getDate(b, 24);
  c.attributeModDate = getDate(b, 32);
  c.accessDate = getDate(b, 40);
  c.backupDate = getDate(b, 48);
  c.permissions.userID = uint32_t(getBE(b, 56, 4));
  c.permissions.groupID = uint32_t(getBE(b, 60, 4));
  c.permissions.reserved1 = b[64];
  c.permissions.userAccess = b[65];
  c.permissions.mode = uint16_t(getBE(b, 66, 2));
  std::memcpy(c.finderInfo, b.data() + 76, 16);
  std::memcpy(c.extFinderInfo, b.data() + 92, 16);
  c.dataLogicalSize = getBE(b, 108, 8);
  c.dataPhysicalSize = getBE(b, 116, 8);
  c.rsrcLogicalSize = getBE(b, 124, 8);
  c.rsrcPhysicalSize = getBE(b, 132, 8);
  c.valence = uint32_t(getBE(b, 140, 4));
  c.textEncodingHint = uint32_t(getBE(b, 144, 4));
  return c;
}

}  // namespace

// The order of the list is the format. Objects 1 to 3 are constant fillers that the reader only
// checks for being data. The package flag goes through its getter, so a record treated as a folder
// is archived as no package. An absent name travels as an empty string. The parent path, BSD
// flags, inode and digests are not archived.
std::vector<Value> FileAttributeInfo::archiveObjects() const {
  Bytes time(8, 0);
  putBE(time, 0, uint64_t(bsdTime), 8);
  return {
      Value(catalogBytes(catalog)),
      Value(Bytes(70, 0)),
      Value(Bytes{}),
      Value(Bytes(16, 0)),
      Value::boolean(fileIsPackage()),
      Value::boolean(packageSizeCalculated()),
      Value::boolean(hasBSDDate()),
      Value(std::move(time)),
      Value(name.value_or("")),
      Value(int32_t(linkCount)),
  };
}

// Checks the count first, since the rest indexes up to o[9], and then every object's kind before a
// value is taken. State bits other than the three set below start cleared, so a restored record
// does not know its link state or BSD type.
std::optional<FileAttributeInfo> FileAttributeInfo::fromArchiveObjects(const std::vector<Value>& o) {
  if (o.size() != 10) return std::nullopt;
  if (!o[0].isData() || o[0].dataSize() != kCatalogBytes) return std::nullopt;
  for (int skipped : {1, 2, 3})
    if (!o[skipped].isData()) return std::nullopt;
  for (int flag : {4, 5, 6})
    if (!o[flag].isNumber()) return std::nullopt;
  if (!o[7].isData() || o[7].dataSize() != 8 || !o[8].isString() || !o[9].isNumber()) return std::nullopt;
  FileAttributeInfo info;
  info.catalog = catalogOf(o[0].dataValue());
  info.setFileIsPackage(o[4].boolValue());
  info.setPackageSizeCalculated(o[5].boolValue());
  info.setHasBSDDate(o[6].boolValue());
  info.bsdTime = int64_t(getBE(o[7].dataValue(), 0, 8));
  // Turns the empty string written for an absent name back into no name.
  if (!o[8].stringValue().empty()) info.name = o[8].stringValue();
  info.linkCount = uint16_t(o[9].intValue());
  return info;
}

bool FileAttributeInfo::registerArchiveClass() {
  ArchiveRegistry& registry = ArchiveRegistry::shared();
  // Looks the class up before adding it, so repeated calls succeed without a second registration.
  if (registry.find(kClassName)) return true;
  ArchiveClass c;
  c.chain = {{kClassName, 0}, {"NSObject", 0}};
  c.encodeSequential = [](const Archivable& object, SequentialArchiveWriter& out) {
    for (const Value& v : static_cast<const FileAttributeInfo&>(object).archiveObjects())
      if (!out.writeObject(v)) return false;
    return true;
  };
  c.decodeSequential = [](SequentialArchiveReader& in) -> std::shared_ptr<Archivable> {
    std::vector<Value> objects;
    // Stops after ten objects, so a longer archive is not read to its end. Fewer than ten are
    // turned away by the size check in fromArchiveObjects.
    while (!in.atEnd() && objects.size() < 10) {
      auto v = in.readObject();
      if (!v) return nullptr;
      objects.push_back(std::move(*v));
    }
    // Anything left after the tenth object makes the whole archive invalid.
    if (!in.atEnd()) return nullptr;
    auto record = fromArchiveObjects(objects);
    if (!record) return nullptr;
    return std::make_shared<FileAttributeInfo>(std::move(*record));
  };
  // The record has no keyed form.
  c.encodeKeyed = [](const Archivable&, KeyedArchiveWriter&) { return false; };
  c.decodeKeyed = [](KeyedArchiveReader&) -> std::shared_ptr<Archivable> { return nullptr; };
  return registry.add(std::move(c));
}
