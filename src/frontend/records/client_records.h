/*
 * Fixes, byte for byte, the layouts exchanged with clients whose words or inode numbers are
 * narrower than the agent's. Packing to 2 or 4 bytes replaces natural alignment, and the asserts
 * at the end stop the build if a checked size or offset moves. The field tables in
 * record_fields.cpp take their offsets and sizes from these structs, so a reordered or resized
 * member changes the exchanged layout and its byte swapping together. A record holds host order
 * while a mapper works on it, and the client's order only next to sending or receiving.
 */
#pragma once
// The narrower forms of the records, as a 32-bit client or a client with 32-bit inode
// numbers lays them out (the platform's i386 layouts). The agent only builds them to send
// and reads them once received; the width mappers move values between these and the
// native forms.
#include <cstddef>
#include <cstdint>

#include "filemanager/macfs/native_records.h"

namespace ha {

#pragma pack(push, 2)

// The nested permission record of the native form is flattened into the perms_ members, 16 bytes
// from offset 56 up to finderInfo at 72. With a 4-byte perms_fileSec in place of an 8-byte one,
// the record takes 144 bytes and not 148.
struct VL32_FSCatalogInfo {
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
  uint32_t perms_userID;
  uint32_t perms_groupID;
  uint8_t perms_reserved1;
  uint8_t perms_userAccess;
  uint16_t perms_mode;
  uint32_t perms_fileSec;  // always 0
  // Declared as plain bytes, yet its first ten are converted as numbers by the FinderInfo swap
  // kind; extFinderInfo crosses unchanged.
  uint8_t finderInfo[16];
  uint8_t extFinderInfo[16];
  uint64_t dataLogicalSize;
  uint64_t dataPhysicalSize;
  uint64_t rsrcLogicalSize;
  uint64_t rsrcPhysicalSize;
  uint32_t valence;
  uint32_t textEncodingHint;
};

// The 126-byte size depends on 2-byte packing: with 4-byte alignment the compiler would pad the
// end to 128.
struct VL32_FSVolumeInfo {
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
  // 16 bits wide here but 32 in the native record, which is why the field tables give the two
  // members different swap kinds.
  int16_t driverRefNum;
};

// The leading 16-bit version puts vMAttrib at offset 2 and vMServerAdr at 10. Natural alignment
// would insert two bytes after the version and shift everything behind it.
struct VL32_GetVolParmsInfoBuffer {
  int16_t vMVersion;
  int32_t vMAttrib;
  uint32_t vMLocalHand;  // always 0
  int32_t vMServerAdr;
  int32_t vMVolumeGrade;
  int16_t vMForeignPrivID;
  int32_t vMExtendedAttributes;
  uint32_t vMDeviceID;  // always 0
  uint32_t vMMaxNameLength;
};

// Zero reads the same in either byte order, so the field table can leave the last three words
// unswapped.
struct VL32_LSItemInfoRecord {
  uint32_t flags;
  uint32_t filetype;
  uint32_t creator;
  uint32_t extension;     // always 0
  uint32_t iconFileName;  // always 0
  uint32_t kindID;        // always 0
};

#pragma pack(pop)

#pragma pack(push, 4)

// Seconds are signed 32-bit here, so times beyond 2,147,483,647 do not fit this form.
struct VL32_timespec {
  int32_t tv_sec;
  int32_t tv_nsec;
};

// stat with 64-bit inode numbers and 32-bit words.
struct VL64_32_stat {
  int32_t st_dev;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint64_t st_ino;
  uint32_t st_uid;
  uint32_t st_gid;
  int32_t st_rdev;
  VL32_timespec st_atimespec;
  VL32_timespec st_mtimespec;
  VL32_timespec st_ctimespec;
  VL32_timespec st_birthtimespec;
  // Falls at offset 60, which is not a multiple of 8; without the 4-byte packing it would move to
  // 64.
  int64_t st_size;
  int64_t st_blocks;
  int32_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_lspare;
  int64_t st_qspare[2];
};

// stat with 32-bit inode numbers (no birth time).
struct VL32_stat {
  int32_t st_dev;
  // The inode number comes before the mode here, at offset 4, while VL64_32_stat has it after the
  // link count, at 8. Bytes of one form therefore cannot be read as the other.
  uint32_t st_ino;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  int32_t st_rdev;
  VL32_timespec st_atimespec;
  VL32_timespec st_mtimespec;
  VL32_timespec st_ctimespec;
  // Follows the change time directly: three 8-byte times from offset 24 end at 48.
  int64_t st_size;
  int64_t st_blocks;
  int32_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_lspare;
  int64_t st_qspare[2];
};

// statfs with 32-bit inode numbers.
struct VL32_statfs {
  int16_t f_otype;   // always 0
  int16_t f_oflags;  // always 0
  int32_t f_bsize;
  int32_t f_iosize;
  // The counts have 32 bits: with 4096-byte blocks, the largest positive count stands for just
  // under 8 TiB.
  int32_t f_blocks;
  int32_t f_bfree;
  int32_t f_bavail;
  int32_t f_files;
  int32_t f_ffree;
  VL64_fsid f_fsid;
  uint32_t f_owner;
  int16_t f_reserved1;  // low half of the native f_reserved[5]
  int16_t f_type;
  int32_t f_flags;
  int32_t f_reserved2[2];  // native f_reserved[6], f_reserved[7]
  // The three names have odd lengths and follow one another unpadded: 60 + 15 = 75, 75 + 90 = 165,
  // 165 + 90 = 255. The single byte of f_reserved3 then brings f_reserved4 to 256.
  char f_fstypename[15];
  char f_mntonname[90];
  char f_mntfromname[90];
  char f_reserved3;
  int32_t f_reserved4[4];
};

#pragma pack(pop)

// Declared outside the packed regions, but the slots keep their own 2-byte alignment, so the array
// has no gaps.
struct VL32_FSCatalogInfoBlock {
  VL32_FSCatalogInfo slots[kBulkBlockSlots];
};

// Offsets are checked as well as sizes because exchanging two members of equal width would leave
// the size unchanged.
static_assert(sizeof(VL32_FSCatalogInfo) == 144);
static_assert(offsetof(VL32_FSCatalogInfo, perms_userID) == 56);
static_assert(offsetof(VL32_FSCatalogInfo, perms_mode) == 66);
static_assert(offsetof(VL32_FSCatalogInfo, perms_fileSec) == 68);
static_assert(offsetof(VL32_FSCatalogInfo, finderInfo) == 72);
static_assert(offsetof(VL32_FSCatalogInfo, extFinderInfo) == 88);
static_assert(offsetof(VL32_FSCatalogInfo, dataLogicalSize) == 104);
static_assert(offsetof(VL32_FSCatalogInfo, valence) == 136);
static_assert(offsetof(VL32_FSCatalogInfo, textEncodingHint) == 140);
static_assert(sizeof(VL32_FSVolumeInfo) == 126 && offsetof(VL32_FSVolumeInfo, driverRefNum) == 124);
static_assert(offsetof(VL32_FSVolumeInfo, finderInfo) == 84);
static_assert(sizeof(VL32_GetVolParmsInfoBuffer) == 32);
static_assert(offsetof(VL32_GetVolParmsInfoBuffer, vMServerAdr) == 10);
static_assert(offsetof(VL32_GetVolParmsInfoBuffer, vMForeignPrivID) == 18);
static_assert(offsetof(VL32_GetVolParmsInfoBuffer, vMExtendedAttributes) == 20);
static_assert(offsetof(VL32_GetVolParmsInfoBuffer, vMDeviceID) == 24);
static_assert(offsetof(VL32_GetVolParmsInfoBuffer, vMMaxNameLength) == 28);
static_assert(sizeof(VL32_LSItemInfoRecord) == 24 && offsetof(VL32_LSItemInfoRecord, kindID) == 20);
static_assert(sizeof(VL64_32_stat) == 108);
static_assert(offsetof(VL64_32_stat, st_ino) == 8 && offsetof(VL64_32_stat, st_atimespec) == 28);
static_assert(offsetof(VL64_32_stat, st_birthtimespec) == 52 && offsetof(VL64_32_stat, st_size) == 60);
static_assert(offsetof(VL64_32_stat, st_blksize) == 76 && offsetof(VL64_32_stat, st_qspare) == 92);
// The 12 bytes less than VL64_32_stat are 4 for the shorter inode number and 8 for the absent
// birth time.
static_assert(sizeof(VL32_stat) == 96);
static_assert(offsetof(VL32_stat, st_ino) == 4 && offsetof(VL32_stat, st_mode) == 8);
static_assert(offsetof(VL32_stat, st_uid) == 12 && offsetof(VL32_stat, st_atimespec) == 24);
static_assert(offsetof(VL32_stat, st_ctimespec) == 40 && offsetof(VL32_stat, st_size) == 48);
static_assert(offsetof(VL32_stat, st_blksize) == 64 && offsetof(VL32_stat, st_qspare) == 80);
static_assert(sizeof(VL32_statfs) == 272);
static_assert(offsetof(VL32_statfs, f_bsize) == 4 && offsetof(VL32_statfs, f_ffree) == 28);
static_assert(offsetof(VL32_statfs, f_fsid) == 32 && offsetof(VL32_statfs, f_owner) == 40);
static_assert(offsetof(VL32_statfs, f_reserved1) == 44 && offsetof(VL32_statfs, f_type) == 46);
static_assert(offsetof(VL32_statfs, f_flags) == 48 && offsetof(VL32_statfs, f_reserved2) == 52);
static_assert(offsetof(VL32_statfs, f_fstypename) == 60 && offsetof(VL32_statfs, f_mntonname) == 75);
static_assert(offsetof(VL32_statfs, f_mntfromname) == 165);
static_assert(offsetof(VL32_statfs, f_reserved3) == 255 && offsetof(VL32_statfs, f_reserved4) == 256);
static_assert(sizeof(VL32_FSCatalogInfoBlock) == 2304);

}  // namespace ha
