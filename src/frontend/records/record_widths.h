#pragma once
// Width mappers between the native (64-bit) records and the client's narrower forms. All
// work on host-order records: a record is narrowed before it is put into the client's byte
// order and widened after it was taken out of it. Each mapper zero-fills its destination
// first; narrowing keeps the low-order bits, widening sign-extends except the inode number,
// which is zero-extended. The source is never modified.
#include "frontend/records/client_records.h"
#include "filemanager/macfs/native_records.h"

namespace ha {

void MapFSCatalogInfoTo32(const FSCatalogInfo* src, VL32_FSCatalogInfo* dst);
void MapFSCatalogInfoTo64(const VL32_FSCatalogInfo* src, FSCatalogInfo* dst);
void MapFSCatalogInfoBlockTo32(const FSCatalogInfoBlock* src, VL32_FSCatalogInfoBlock* dst);

void MapFSVolumeInfoTo32(const FSVolumeInfo* src, VL32_FSVolumeInfo* dst);
void MapFSVolumeInfoTo64(const VL32_FSVolumeInfo* src, FSVolumeInfo* dst);

void MapGetVolParmsInfoBufferTo32(const GetVolParmsInfoBuffer* src, VL32_GetVolParmsInfoBuffer* dst);
void MapGetVolParmsInfoBufferTo64(const VL32_GetVolParmsInfoBuffer* src, GetVolParmsInfoBuffer* dst);

void MapLSItemInfoRecordTo32(const LSItemInfoRecord* src, VL32_LSItemInfoRecord* dst);
void MapLSItemInfoRecordTo64(const VL32_LSItemInfoRecord* src, LSItemInfoRecord* dst);

void MapStat64_64To32(const VL64_64_stat* src, VL32_stat* dst);
void MapStat64_64To64_32(const VL64_64_stat* src, VL64_32_stat* dst);
void MapStat64_32To64_64(const VL64_32_stat* src, VL64_64_stat* dst);
// The 96-byte form has no birth time: the widened record takes the modification time.
void MapStat32To64_64(const VL32_stat* src, VL64_64_stat* dst);

// Narrowing keeps the capability report (reserved words 5..7) and cuts the type name to 14
// and the mount paths to 89 characters, each still terminated.
void MapStatFSTo32(const VL64_statfs* src, VL32_statfs* dst);
void MapStatFSTo64(const VL32_statfs* src, VL64_statfs* dst);

}  // namespace ha
