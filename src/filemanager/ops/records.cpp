/*
 * Copies native records to bytes and back, and turns values into the client's serialized form and
 * back. The record functions only forward to the shared record templates, with the argument's type
 * choosing the layout. The two conversions that take a mode branch between property list and
 * archive inside one wrapper, which decides whether a failure is logged. The overloads that take a
 * manager look up its mode and hand over to those.
 */
#include "filemanager/ops/records.h"

#include <exception>

#include "base/archive/sequential_archive.h"
#include "base/console_log.h"
#include "base/plist.h"
#include "base/record_bytes.h"

namespace ha::ops {
namespace {

// Takes T from the destination pointer, so each overload below names its record once. The whole
// record is assigned, so nothing it held before survives.
template <class T>
void unpackageInto(const Bytes& data, T* record) {
  *record = unpackageRecord<T>(data);
}

bool isPropertyListMode(int32_t mode) { return mode == kSerializeBinaryPlist || mode == kSerializeXMLPlist; }

// The console line the platform's archiver gave when it raised.
void logException(const char* operation, const char* name, const std::string& reason) {
  logError("Exception: %s raised in %s, reason: %s", name, operation, reason.c_str());
}

// Runs a conversion. A property list that cannot carry a value fails quietly, as the
// platform's writer did; the archiver raised instead, so an archive failure (which the
// conversion reports with an error text) and any exception give the console line.
template <class T, class Convert>
std::optional<T> convertReportingFailure(const char* operation, Convert convert) {
  try {
    // Empty unless the conversion writes to it: this text alone separates a failure to be logged
    // from a quiet one.
    std::string error;
    auto result = convert(&error);
    if (!result && !error.empty()) logException(operation, "NSInvalidArgumentException", error);
    return result;
  } catch (const std::exception& e) {
    logException(operation, "NSMallocException", e.what());
    return std::nullopt;
  }
}

}  // namespace

Bytes packageFSVolumeInfo(const FSVolumeInfo& info) { return packageRecord(info); }
Bytes packageFSCatalogInfo(const FSCatalogInfo& info) { return packageRecord(info); }
Bytes packageFSCatalogInfoBlock(const FSCatalogInfoBlock& block) { return packageRecord(block); }
Bytes packageGetVolParmsInfoBuffer(const GetVolParmsInfoBuffer& parms) { return packageRecord(parms); }
Bytes packageLSItemInfoRecord(const LSItemInfoRecord& info) { return packageRecord(info); }
Bytes packageStuctStat(const StructStat& st) { return packageRecord(st); }
Bytes packageStuctStatFS(const StructStatFS& st) { return packageRecord(st); }

// The pointer's type alone picks the layout, so the caller must pass the type the bytes were
// packaged from.
void unpackageData(const Bytes& data, FSVolumeInfo* info) { unpackageInto(data, info); }
void unpackageData(const Bytes& data, FSCatalogInfo* info) { unpackageInto(data, info); }
void unpackageData(const Bytes& data, FSCatalogInfoBlock* block) { unpackageInto(data, block); }
void unpackageData(const Bytes& data, GetVolParmsInfoBuffer* parms) { unpackageInto(data, parms); }
void unpackageData(const Bytes& data, LSItemInfoRecord* info) { unpackageInto(data, info); }
void unpackageData(const Bytes& data, StructStat* st) { unpackageInto(data, st); }
void unpackageData(const Bytes& data, StructStatFS* st) { unpackageInto(data, st); }

std::optional<Bytes> serializedObject(const Value& object, int32_t mode) {
  return convertReportingFailure<Bytes>("serializedObject:withSerializedDataMode:", [&](std::string* error) {
    // The property-list writer is not given the error text, so its failure leaves the text empty
    // and nothing is logged.
    if (isPropertyListMode(mode))
      return writePropertyList(object, mode == kSerializeBinaryPlist ? PlistFormat::Binary : PlistFormat::XML);
    auto archive = archiveSequential(object, error);
    // A failed archive must carry some text, or the wrapper would take it for a quiet failure.
    if (!archive && error->empty()) *error = "the value cannot be archived";
    return archive;
  });
}

std::optional<Bytes> serializedObject(const VLFileManager& fm, const Value& object) {
  return serializedObject(object, fm.settings()->serializedDataMode);
}

std::optional<Value> unserializedData(const Bytes& data, int32_t mode) {
  return convertReportingFailure<Value>("unserializedData:withSerializedDataMode:", [&](std::string* error) {
    // The parser is not told the mode, so modes 1 and 2 behave alike here; its failure is quiet as
    // well.
    if (isPropertyListMode(mode)) return parsePropertyList(data);
    auto value = unarchiveSequential(data, error);
    if (!value && error->empty()) *error = "the data is no archive";
    return value;
  });
}

// The mode is read at each call. Data archived under mode 0, say, goes to the property-list parser
// once the setting is 1 or 2.
std::optional<Value> unserializedData(const VLFileManager& fm, const Bytes& data) {
  return unserializedData(data, fm.settings()->serializedDataMode);
}

}  // namespace ha::ops
