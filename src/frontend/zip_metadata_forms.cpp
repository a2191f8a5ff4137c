/*
 * Converts file metadata to and from the forms kept in a ZIP archive: an attribute dictionary, and
 * catalog and status records in 32-bit layouts stored as raw bytes. Narrowing maps a record into
 * its 32-bit struct and copies that out; widening checks the length, copies the bytes back and
 * maps them up. The forms object has no fields, so one const instance serves every caller.
 */
#include "frontend/zip_metadata_forms.h"

#include <cstring>

#include "frontend/attribute_dictionary.h"
#include "frontend/records/record_widths.h"

namespace ha {
namespace {

// The archive is read back on the machine that wrote it: IDs stay as they are.
class ZipArchiveIDs final : public VLIDMappingDelegateProtocol {
 public:
  VLClientRecordSettings clientRecordSettings() const override { return {1, false, false}; }
  uint32_t mapLocalUserToClientID(uint32_t id) const override { return id; }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id; }
  uint32_t mapClientUserToLocalID(uint32_t id) const override { return id; }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id; }
};

template <class T>
Bytes zipRecordBytes(const T& record) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &record, sizeof(T));
  return out;
}

template <class T>
std::optional<T> zipRecordOf(const Bytes& data) {
  // The length must match exactly: 143 or 145 bytes are refused for a 144-byte catalog record, so
  // the copy below neither overruns the data nor leaves fields unset.
  if (data.size() != sizeof(T)) return std::nullopt;
  T record;
  std::memcpy(&record, data.data(), sizeof(T));
  return record;
}

class ClientZipMetadataForms final : public ops::ZipMetadataForms {
 public:
  Value archivedAttributes(const ops::ItemAttributes& attributes) const override {
    Value d = attributeDictionary(attributes);
    if (!d.isDictionary()) return d;
    // The file number, volume number, size and link count belong to the original file on its disk;
    // an extracted copy gets its own.
    for (const char* key : {kNSFileType, kNSFileSystemFileNumber, kNSFileSystemNumber, kNSFileSize,
                            kNSFileReferenceCount, kNSFileDeviceIdentifier, "NSFileBusy", kNSFileImmutable})
      d.dictionaryValue().erase(key);
    return d;
  }
  ops::AttributeChanges attributeChanges(const Value& dictionary) const override {
    // The temporary mapper lives until the call returns. It passes IDs through, so 501 stays 501.
    return attributeChangesFrom(dictionary, ZipArchiveIDs());
  }
  Bytes narrowCatalogInfo(const FSCatalogInfo& record) const override {
    VL32_FSCatalogInfo narrow;
    MapFSCatalogInfoTo32(&record, &narrow);
    return zipRecordBytes(narrow);
  }
  std::optional<FSCatalogInfo> widenCatalogInfo(const Bytes& data) const override {
    auto narrow = zipRecordOf<VL32_FSCatalogInfo>(data);
    if (!narrow) return std::nullopt;
    FSCatalogInfo record;
    MapFSCatalogInfoTo64(&*narrow, &record);
    return record;
  }
  Bytes narrowStatus(const StructStat& record) const override {
    VL32_stat narrow;
    MapStat64_64To32(&record, &narrow);
    return zipRecordBytes(narrow);
  }
  std::optional<StructStat> widenStatus(const Bytes& data) const override {
    auto narrow = zipRecordOf<VL32_stat>(data);
    if (!narrow) return std::nullopt;
    StructStat record;
    MapStat32To64_64(&*narrow, &record);
    return record;
  }
};

// These sizes are part of the stored form: if a struct changed size, zipRecordOf would refuse
// records written earlier.
static_assert(sizeof(VL32_FSCatalogInfo) == 144 && sizeof(VL32_stat) == 96);

}  // namespace

const ops::ZipMetadataForms& zipMetadataForms() {
  // Built on the first call, and only once even when several threads arrive together.
  static const ClientZipMetadataForms forms;
  return forms;
}

}  // namespace ha
