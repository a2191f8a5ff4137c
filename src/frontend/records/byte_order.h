#pragma once
// Byte-order converters of the client records, in place. A big-endian client gets every
// multi-byte numeric field swapped at its own width, except the fields the client reads in
// host order (the birth time of stat, the opaque words, bytes 10-15 of a file's Finder
// information). The agent's host order is little-endian, so the little-endian converters
// change nothing but the length of an incoming name, which is clamped to 255 for every
// byte order.
//
// The narrow forms have converters of their own: a record is narrowed first and then each
// field of the narrow form is swapped at the width it has there.
#include <cstdint>
#include <span>

#include "frontend/records/client_records.h"
#include "filemanager/macfs/native_records.h"

namespace ha {

void Convert_toBE_FSCatalogInfo(FSCatalogInfo* info);
void Convert_fromBE_FSCatalogInfo(FSCatalogInfo* info);
void Convert_toBE_FSCatalogInfo(VL32_FSCatalogInfo* info);
void Convert_fromBE_FSCatalogInfo(VL32_FSCatalogInfo* info);
// All 16 slots, whatever the number of valid entries.
void Convert_toBE_FSCatalogInfoBlock(FSCatalogInfoBlock* block);
void Convert_fromBE_FSCatalogInfoBlock(FSCatalogInfoBlock* block);
void Convert_toBE_FSCatalogInfoBlock(VL32_FSCatalogInfoBlock* block);

// driverRefNum: only its low 16 bits travel, in the field's first two bytes.
void Convert_toBE_FSVolumeInfo(FSVolumeInfo* info);
void Convert_fromBE_FSVolumeInfo(FSVolumeInfo* info);
void Convert_toBE_FSVolumeInfo(VL32_FSVolumeInfo* info);
void Convert_fromBE_FSVolumeInfo(VL32_FSVolumeInfo* info);

void Convert_toBE_GetVolParmsInfoBuffer(GetVolParmsInfoBuffer* parms);
void Convert_fromBE_GetVolParmsInfoBuffer(GetVolParmsInfoBuffer* parms);
void Convert_toBE_GetVolParmsInfoBuffer(VL32_GetVolParmsInfoBuffer* parms);
void Convert_fromBE_GetVolParmsInfoBuffer(VL32_GetVolParmsInfoBuffer* parms);

void Convert_toBE_LSItemInfoRecord(LSItemInfoRecord* info);
void Convert_fromBE_LSItemInfoRecord(LSItemInfoRecord* info);
void Convert_toBE_LSItemInfoRecord(VL32_LSItemInfoRecord* info);
void Convert_fromBE_LSItemInfoRecord(VL32_LSItemInfoRecord* info);

void Convert_toBE_StructStat(StructStat* st);
void Convert_fromBE_StructStat(StructStat* st);
void Convert_toBE_StructStat(VL64_32_stat* st);
void Convert_fromBE_StructStat(VL64_32_stat* st);
void Convert_toBE_StructStat(VL32_stat* st);
void Convert_fromBE_StructStat(VL32_stat* st);

void Convert_toBE_StructStatFS(StructStatFS* st);
void Convert_fromBE_StructStatFS(StructStatFS* st);
void Convert_toBE_StructStatFS(VL32_statfs* st);
void Convert_fromBE_StructStatFS(VL32_statfs* st);

void Convert_toBE_FSSpec(FSSpec* spec);
void Convert_fromBE_FSSpec(FSSpec* spec);

void Convert_toBE_CatPositionRec(CatPositionRec* position);
void Convert_fromBE_CatPositionRec(CatPositionRec* position);

// Outbound: the length field and the first min(length, 255) code units; a length of 0 or
// above 32767 converts only the length field.
void Convert_toBE_HFSUniStr255(HFSUniStr255* name);
// Inbound: the length becomes host order and at most 255, then that many units convert.
void Convert_fromBE_HFSUniStr255(HFSUniStr255* name);
void Convert_toBE_HFSUniStr255Block(HFSUniStr255Block* block);
void Convert_fromBE_HFSUniStr255Block(HFSUniStr255Block* block);

// A volume mount record of any length: the 8-byte head (length, media type, flags) and, for
// media type "afpm", the ten 16-bit words at 10..29. Only bytes inside `info` are touched.
void Convert_toBE_VolumeMountInfo(std::span<uint8_t> info);
void Convert_fromBE_VolumeMountInfo(std::span<uint8_t> info);

// Little-endian clients use host order: only an incoming name's length is clamped to 255.
void Convert_fromLE_HFSUniStr255(HFSUniStr255* name);

}  // namespace ha
