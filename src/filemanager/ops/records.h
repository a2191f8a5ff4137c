#pragma once
// Records as data, results in the client's serialized form, and the classic date record.
// None of these touch the file system, the last error or the audit trail.
#include <cstdint>
#include <optional>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"

namespace ha::ops {

// A byte copy of the record in the layout of native_records.h (148 bytes for catalog
// information, 2368 for a block of 16, 128 volume information, 44 volume parameters, 20
// item information, 144 stat, 2168 statfs).
Bytes packageFSVolumeInfo(const FSVolumeInfo& info);
Bytes packageFSCatalogInfo(const FSCatalogInfo& info);
Bytes packageFSCatalogInfoBlock(const FSCatalogInfoBlock& block);
Bytes packageGetVolParmsInfoBuffer(const GetVolParmsInfoBuffer& parms);
Bytes packageLSItemInfoRecord(const LSItemInfoRecord& info);
Bytes packageStuctStat(const StructStat& st);
Bytes packageStuctStatFS(const StructStatFS& st);

// The record from the start of `data`. Data shorter than the record (which the packaging
// above never makes) fills what it holds and zeroes the rest rather than reading past it.
void unpackageData(const Bytes& data, FSVolumeInfo* info);
void unpackageData(const Bytes& data, FSCatalogInfo* info);
void unpackageData(const Bytes& data, FSCatalogInfoBlock* block);
void unpackageData(const Bytes& data, GetVolParmsInfoBuffer* parms);
void unpackageData(const Bytes& data, LSItemInfoRecord* info);
void unpackageData(const Bytes& data, StructStat* st);
void unpackageData(const Bytes& data, StructStatFS* st);

// Serialization modes: 1 binary property list, 2 XML property list, any other value the
// sequential archive.
inline constexpr int32_t kSerializeBinaryPlist = 1;
inline constexpr int32_t kSerializeXMLPlist = 2;

// Nothing for a value the form cannot carry. A property list that cannot hold the value
// fails quietly; an archive that cannot be written logs the "<Error:> Exception: ..." line.
std::optional<Bytes> serializedObject(const Value& object, int32_t mode);
// With the manager's serializedDataMode.
std::optional<Bytes> serializedObject(const VLFileManager& fm, const Value& object);
// Modes 1 and 2 both read either property-list form. Nothing for data that is not in the
// mode's form (an archive that cannot be read logs the "<Error:> Exception: ..." line).
std::optional<Value> unserializedData(const Bytes& data, int32_t mode);
std::optional<Value> unserializedData(const VLFileManager& fm, const Bytes& data);

}  // namespace ha::ops
