#pragma once
// The platform's file-manager records exactly as the client's platform lays them out on
// x86-64: the Carbon records under 2-byte packing, stat and statfs (64-bit inode forms)
// under natural alignment. The file manager builds them here, always in host order; the
// front end only converts them to the client's byte order and widths. Buffers from the
// wire are copied in and out with memcpy, never reinterpreted in place.
#include <cstddef>
#include <cstdint>

#include "base/classic_types.h"

namespace ha {

// An opaque file reference; never converted.
struct FSRef {
  uint8_t hidden[80];
};

#pragma pack(push, 2)

struct FSPermissionInfo {
  uint32_t userID;
  uint32_t groupID;
  uint8_t reserved1;
  uint8_t userAccess;
  uint16_t mode;
  uint64_t fileSec;  // opaque reference; meaningless to the client
};

struct FSCatalogInfo {
  uint16_t nodeFlags;
  int16_t volume;
  uint32_t parentDirID;
  uint32_t nodeID;
  uint8_t sharingFlags;
  uint8_t userPrivileges;
  uint8_t reserved1;
  uint8_t reserved2;
  UTCDateTime createDate;
  UTCDateTime contentModDate;
  UTCDateTime attributeModDate;
  UTCDateTime accessDate;
  UTCDateTime backupDate;
  FSPermissionInfo permissions;
  uint8_t finderInfo[16];
  uint8_t extFinderInfo[16];
  uint64_t dataLogicalSize;
  uint64_t dataPhysicalSize;
  uint64_t rsrcLogicalSize;
  uint64_t rsrcPhysicalSize;
  uint32_t valence;
  uint32_t textEncodingHint;
};

struct FSVolumeInfo {
  UTCDateTime createDate;
  UTCDateTime modifyDate;
  UTCDateTime backupDate;
  UTCDateTime checkedDate;
  uint32_t fileCount;
  uint32_t folderCount;
  uint64_t totalBytes;
  uint64_t freeBytes;
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t freeBlocks;
  uint32_t nextAllocation;
  uint32_t rsrcClumpSize;
  uint32_t dataClumpSize;
  uint32_t nextCatalogID;
  uint8_t finderInfo[32];
  uint16_t flags;
  uint16_t filesystemID;
  uint16_t signature;
  uint16_t driveNumber;
  int32_t driverRefNum;  // only the low 16 bits travel to a big-endian client
};

struct GetVolParmsInfoBuffer {
  int16_t vMVersion;
  int32_t vMAttrib;
  uint64_t vMLocalHand;  // opaque handle
  int32_t vMServerAdr;
  int32_t vMVolumeGrade;
  int16_t vMForeignPrivID;
  int32_t vMExtendedAttributes;
  uint64_t vMDeviceID;  // opaque pointer
  uint64_t vMMaxNameLength;
};

struct LSItemInfoRecord {
  uint32_t flags;
  uint32_t filetype;
  uint32_t creator;
  uint64_t extension;  // opaque string reference; the extension travels as separate text
};

struct FSSpec {
  int16_t vRefNum;
  uint32_t parID;
  uint8_t name[64];  // length-prefixed 8-bit string
};

// A fork iterator's position.
struct CatPositionRec {
  int32_t initialize;
  int16_t priv[6];
};

// The fixed head of a variable-length volume mount record; `length` counts the whole record.
struct VolumeMountInfoHeader {
  uint16_t length;
  uint32_t media;  // four-character code
  uint16_t flags;
};

#pragma pack(pop)

struct VL64_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// struct stat with 64-bit inode numbers.
struct VL64_64_stat {
  int32_t st_dev;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint64_t st_ino;
  uint32_t st_uid;
  uint32_t st_gid;
  int32_t st_rdev;
  uint32_t st_padding;  // the platform's alignment gap, named so that it is always zeroed
  VL64_timespec st_atimespec;
  VL64_timespec st_mtimespec;
  VL64_timespec st_ctimespec;
  VL64_timespec st_birthtimespec;
  int64_t st_size;
  int64_t st_blocks;
  int32_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_lspare;
  int64_t st_qspare[2];
};

struct VL64_fsid {
  int32_t val[2];
};

// struct statfs with 64-bit inode numbers.
struct VL64_statfs {
  uint32_t f_bsize;
  int32_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  VL64_fsid f_fsid;
  uint32_t f_owner;
  uint32_t f_type;
  uint32_t f_flags;
  uint32_t f_fssubtype;
  char f_fstypename[16];
  char f_mntonname[1024];
  char f_mntfromname[1024];
  uint32_t f_reserved[8];  // words 5..7: the volume-format capability report
};

using StructStat = VL64_64_stat;
using StructStatFS = VL64_statfs;
using VL64_FSCatalogInfo = FSCatalogInfo;
using VL64_FSVolumeInfo = FSVolumeInfo;
using VL64_GetVolParmsInfoBuffer = GetVolParmsInfoBuffer;
using VL64_LSItemInfoRecord = LSItemInfoRecord;
using VL64_FSSpec = FSSpec;
using VL32_FSSpec = FSSpec;

// The blocks of the bulk catalog read: 16 slots each, all converted whatever the count.
constexpr size_t kBulkBlockSlots = 16;
struct FSCatalogInfoBlock {
  FSCatalogInfo slots[kBulkBlockSlots];
};
struct HFSUniStr255Block {
  HFSUniStr255 slots[kBulkBlockSlots];
};
struct FSRefBlock {
  FSRef slots[kBulkBlockSlots];
};

// Sizes and the offsets the converters and the client depend on.
static_assert(sizeof(FSRef) == 80);
static_assert(sizeof(FSPermissionInfo) == 20);
static_assert(sizeof(FSCatalogInfo) == 148);
static_assert(offsetof(FSCatalogInfo, parentDirID) == 4 && offsetof(FSCatalogInfo, nodeID) == 8);
static_assert(offsetof(FSCatalogInfo, sharingFlags) == 12);
static_assert(offsetof(FSCatalogInfo, createDate) == 16 && offsetof(FSCatalogInfo, backupDate) == 48);
static_assert(offsetof(FSCatalogInfo, permissions) == 56);
static_assert(offsetof(FSCatalogInfo, permissions.mode) == 66);
static_assert(offsetof(FSCatalogInfo, permissions.fileSec) == 68);
static_assert(offsetof(FSCatalogInfo, finderInfo) == 76 && offsetof(FSCatalogInfo, extFinderInfo) == 92);
static_assert(offsetof(FSCatalogInfo, dataLogicalSize) == 108);
static_assert(offsetof(FSCatalogInfo, rsrcPhysicalSize) == 132);
static_assert(offsetof(FSCatalogInfo, valence) == 140 && offsetof(FSCatalogInfo, textEncodingHint) == 144);
static_assert(sizeof(FSVolumeInfo) == 128);
static_assert(offsetof(FSVolumeInfo, fileCount) == 32 && offsetof(FSVolumeInfo, totalBytes) == 40);
static_assert(offsetof(FSVolumeInfo, blockSize) == 56 && offsetof(FSVolumeInfo, nextCatalogID) == 80);
static_assert(offsetof(FSVolumeInfo, finderInfo) == 84 && offsetof(FSVolumeInfo, flags) == 116);
static_assert(offsetof(FSVolumeInfo, driveNumber) == 122 && offsetof(FSVolumeInfo, driverRefNum) == 124);
static_assert(sizeof(GetVolParmsInfoBuffer) == 44);
static_assert(offsetof(GetVolParmsInfoBuffer, vMAttrib) == 2);
static_assert(offsetof(GetVolParmsInfoBuffer, vMLocalHand) == 6);
static_assert(offsetof(GetVolParmsInfoBuffer, vMServerAdr) == 14);
static_assert(offsetof(GetVolParmsInfoBuffer, vMForeignPrivID) == 22);
static_assert(offsetof(GetVolParmsInfoBuffer, vMExtendedAttributes) == 24);
static_assert(offsetof(GetVolParmsInfoBuffer, vMDeviceID) == 28);
static_assert(offsetof(GetVolParmsInfoBuffer, vMMaxNameLength) == 36);
static_assert(sizeof(LSItemInfoRecord) == 20 && offsetof(LSItemInfoRecord, extension) == 12);
static_assert(sizeof(FSSpec) == 70 && offsetof(FSSpec, parID) == 2 && offsetof(FSSpec, name) == 6);
static_assert(sizeof(CatPositionRec) == 16 && offsetof(CatPositionRec, priv) == 4);
static_assert(sizeof(VolumeMountInfoHeader) == 8 && offsetof(VolumeMountInfoHeader, flags) == 6);
static_assert(sizeof(VL64_64_stat) == 144);
static_assert(offsetof(VL64_64_stat, st_mode) == 4 && offsetof(VL64_64_stat, st_ino) == 8);
static_assert(offsetof(VL64_64_stat, st_rdev) == 24 && offsetof(VL64_64_stat, st_atimespec) == 32);
static_assert(offsetof(VL64_64_stat, st_birthtimespec) == 80 && offsetof(VL64_64_stat, st_size) == 96);
static_assert(offsetof(VL64_64_stat, st_blksize) == 112 && offsetof(VL64_64_stat, st_lspare) == 124);
static_assert(offsetof(VL64_64_stat, st_qspare) == 128);
static_assert(sizeof(VL64_statfs) == 2168);
static_assert(offsetof(VL64_statfs, f_blocks) == 8 && offsetof(VL64_statfs, f_ffree) == 40);
static_assert(offsetof(VL64_statfs, f_fsid) == 48 && offsetof(VL64_statfs, f_type) == 60);
static_assert(offsetof(VL64_statfs, f_fssubtype) == 68 && offsetof(VL64_statfs, f_fstypename) == 72);
static_assert(offsetof(VL64_statfs, f_mntonname) == 88 && offsetof(VL64_statfs, f_mntfromname) == 1112);
static_assert(offsetof(VL64_statfs, f_reserved) == 2136);
static_assert(sizeof(FSCatalogInfoBlock) == 2368);
static_assert(sizeof(HFSUniStr255Block) == 8192);
static_assert(sizeof(FSRefBlock) == 1280);

}  // namespace ha
