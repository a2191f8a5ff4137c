/*
 * Converts records between host and big-endian order from tables instead of code for each record.
 * A table entry holds a field's name, offset, size and swap kind, and a RecordForm joins a table
 * to the record's sizes. convertRecordFields walks the table and convertField changes each field
 * in place. Every kind but LowHalfWord gives the same result in both directions, because reversing
 * bytes twice restores them. Nothing here checks whether a swap is wanted, so callers must convert
 * once per crossing and only for a big-endian client.
 */
#include "frontend/records/record_fields.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "frontend/records/client_records.h"
#include "filemanager/macfs/native_records.h"

namespace ha {

// The swap kinds reverse bytes unconditionally, which yields big-endian data only when the host is
// little-endian.
static_assert(std::endian::native == std::endian::little, "the agent's host order is little-endian");

namespace {

// Name, offset and size all come from the member itself, so a table entry follows its struct when
// the member moves or changes width. The name also becomes the label in the layout dump.
#define HA_FIELD(Type, member, kind) \
  RecordField { #member, offsetof(Type, member), sizeof(Type::member), SwapKind::kind }
// A member of a nested record, named by its last component.
#define HA_SUBFIELD(Type, name, path, kind) \
  RecordField { #name, offsetof(Type, path), sizeof(static_cast <Type*>(nullptr)->path), SwapKind::kind }

// Swaps from both ends towards the middle: 0x12345678, stored as 78 56 34 12, becomes 12 34 56 78.
// A width of 1 changes nothing; the width must not be 0, because width - 1 would wrap around.
void reverseBytes(uint8_t* p, size_t width) {
  for (size_t i = 0, j = width - 1; i < j; ++i, --j) {
    uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// Reverses each element on its own and keeps the elements in place. Bytes at the end that do not
// fill a whole element stay as they are.
void reverseEach(uint8_t* p, size_t size, size_t width) {
  for (size_t at = 0; at + width <= size; at += width) reverseBytes(p + at, width);
}

// Only the low 16 bits of the 32-bit value travel: big-endian in the first two bytes, the
// other two zero. Coming back, those 16 bits are sign-extended so that a negative
// reference number survives the round trip.
void convertLowHalfWord(uint8_t* p, ByteOrderStep step) {
  if (step == ByteOrderStep::ToBigEndian) {
    uint32_t v;
    // memcpy is used because a field of a packed record need not be aligned for a 32-bit access.
    std::memcpy(&v, p, 4);
    // Shifting the value picks its low half: -5 is 0xFFFFFFFB and leaves as FF FB 00 00. Values
    // outside the signed 16-bit range do not survive: 70000 comes back as 4464.
    const uint8_t out[4] = {uint8_t(v >> 8), uint8_t(v), 0, 0};
    std::memcpy(p, out, 4);
  } else {
    // The cast through int16_t does the sign extension: FF FB gives 0xFFFB, which is -5, and is
    // stored as 0xFFFFFFFB. The other two bytes are ignored.
    const int32_t v = int16_t(uint16_t(p[0] << 8 | p[1]));
    std::memcpy(p, &v, 4);
  }
}

// p points at the field, not at the record. The size comes from the table, so the same kind works
// for the native and the narrow width of a member.
void convertField(const RecordField& f, uint8_t* p, ByteOrderStep step) {
  switch (f.swap) {
    case SwapKind::None:
      return;
    // The whole field is one number, whatever its width; an array marked this way would have its
    // elements reversed as well.
    case SwapKind::Integer:
      reverseBytes(p, f.size);
      return;
    case SwapKind::Words16:
      reverseEach(p, f.size, 2);
      return;
    case SwapKind::Words32:
      reverseEach(p, f.size, 4);
      return;
    case SwapKind::Words64:
      reverseEach(p, f.size, 8);
      return;
    // The date is three numbers of 2, 4 and 2 bytes. Reversing all 8 bytes at once would exchange
    // the high seconds with the fraction.
    case SwapKind::DateTime:
      reverseBytes(p, 2);
      reverseBytes(p + 2, 4);
      reverseBytes(p + 6, 2);
      return;
    // Treats the first ten bytes as two 4-byte numbers and one 2-byte number; the remaining six
    // are not touched.
    case SwapKind::FinderInfo:
      reverseBytes(p, 4);
      reverseBytes(p + 4, 4);
      reverseBytes(p + 8, 2);
      return;
    case SwapKind::LowHalfWord:
      // The one kind that needs the direction, because narrowing to 16 bits and extending back are
      // different operations.
      convertLowHalfWord(p, step);
      return;
  }
}

// For a date converted on its own; inside larger records the DateTime kind does the same three
// swaps.
constexpr RecordField kUTCDateTimeFields[] = {
    HA_FIELD(UTCDateTime, highSeconds, Integer),
    HA_FIELD(UTCDateTime, lowSeconds, Integer),
    HA_FIELD(UTCDateTime, fraction, Integer),
};

constexpr RecordField kFSPermissionInfoFields[] = {
    HA_FIELD(FSPermissionInfo, userID, Integer), HA_FIELD(FSPermissionInfo, groupID, Integer),
    HA_FIELD(FSPermissionInfo, reserved1, None), HA_FIELD(FSPermissionInfo, userAccess, None),
    HA_FIELD(FSPermissionInfo, mode, Integer),   HA_FIELD(FSPermissionInfo, fileSec, None),
};

// The catalog lists are split into head and tail because the permission fields between them are a
// nested record in the native form and perms_ members in the narrow one. Everything else has the
// same member names, so one list serves both types, with offsets and sizes taken from Type.
#define HA_CATALOG_HEAD(Type)                                                                                    \
  HA_FIELD(Type, nodeFlags, Integer), HA_FIELD(Type, volume, Integer), HA_FIELD(Type, parentDirID, Integer),     \
      HA_FIELD(Type, nodeID, Integer), HA_FIELD(Type, sharingFlags, None), HA_FIELD(Type, userPrivileges, None), \
      HA_FIELD(Type, reserved1, None), HA_FIELD(Type, reserved2, None), HA_FIELD(Type, createDate, DateTime),    \
      HA_FIELD(Type, contentModDate, DateTime), HA_FIELD(Type, attributeModDate, DateTime),                      \
      HA_FIELD(Type, accessDate, DateTime), HA_FIELD(Type, backupDate, DateTime)
#define HA_CATALOG_TAIL(Type)                                                              \
  HA_FIELD(Type, finderInfo, FinderInfo), HA_FIELD(Type, extFinderInfo, None),             \
      HA_FIELD(Type, dataLogicalSize, Integer), HA_FIELD(Type, dataPhysicalSize, Integer), \
      HA_FIELD(Type, rsrcLogicalSize, Integer), HA_FIELD(Type, rsrcPhysicalSize, Integer), \
      HA_FIELD(Type, valence, Integer), HA_FIELD(Type, textEncodingHint, Integer)

// The label reserved1 occurs twice in this table, once from the head and once from the
// permissions; in the dump only the offset tells them apart.
constexpr RecordField kFSCatalogInfoFields[] = {
    HA_CATALOG_HEAD(FSCatalogInfo),
    HA_SUBFIELD(FSCatalogInfo, userID, permissions.userID, Integer),
    HA_SUBFIELD(FSCatalogInfo, groupID, permissions.groupID, Integer),
    HA_SUBFIELD(FSCatalogInfo, reserved1, permissions.reserved1, None),
    HA_SUBFIELD(FSCatalogInfo, userAccess, permissions.userAccess, None),
    HA_SUBFIELD(FSCatalogInfo, mode, permissions.mode, Integer),
    HA_SUBFIELD(FSCatalogInfo, fileSec, permissions.fileSec, None),
    HA_CATALOG_TAIL(FSCatalogInfo),
};

constexpr RecordField kVL32FSCatalogInfoFields[] = {
    HA_CATALOG_HEAD(VL32_FSCatalogInfo),
    HA_FIELD(VL32_FSCatalogInfo, perms_userID, Integer),
    HA_FIELD(VL32_FSCatalogInfo, perms_groupID, Integer),
    HA_FIELD(VL32_FSCatalogInfo, perms_reserved1, None),
    HA_FIELD(VL32_FSCatalogInfo, perms_userAccess, None),
    HA_FIELD(VL32_FSCatalogInfo, perms_mode, Integer),
    HA_FIELD(VL32_FSCatalogInfo, perms_fileSec, None),
    HA_CATALOG_TAIL(VL32_FSCatalogInfo),
};

// Leaves out driverRefNum, whose width differs between the two forms, so each table adds it with
// its own swap kind. The 32 bytes of finderInfo cross unconverted, unlike the 16-byte field of the
// catalog records.
#define HA_VOLUME_INFO_FIELDS(Type)                                                                                    \
  HA_FIELD(Type, createDate, DateTime), HA_FIELD(Type, modifyDate, DateTime), HA_FIELD(Type, backupDate, DateTime),    \
      HA_FIELD(Type, checkedDate, DateTime), HA_FIELD(Type, fileCount, Integer), HA_FIELD(Type, folderCount, Integer), \
      HA_FIELD(Type, totalBytes, Integer), HA_FIELD(Type, freeBytes, Integer), HA_FIELD(Type, blockSize, Integer),     \
      HA_FIELD(Type, totalBlocks, Integer), HA_FIELD(Type, freeBlocks, Integer),                                       \
      HA_FIELD(Type, nextAllocation, Integer), HA_FIELD(Type, rsrcClumpSize, Integer),                                 \
      HA_FIELD(Type, dataClumpSize, Integer), HA_FIELD(Type, nextCatalogID, Integer),                                  \
      HA_FIELD(Type, finderInfo, None), HA_FIELD(Type, flags, Integer), HA_FIELD(Type, filesystemID, Integer),         \
      HA_FIELD(Type, signature, Integer), HA_FIELD(Type, driveNumber, Integer)

// LowHalfWord puts the 16-bit number in the first two bytes of the 4-byte field, where a plain
// reversal would put it in the last two.
constexpr RecordField kFSVolumeInfoFields[] = {
    HA_VOLUME_INFO_FIELDS(FSVolumeInfo),
    HA_FIELD(FSVolumeInfo, driverRefNum, LowHalfWord),
};

constexpr RecordField kVL32FSVolumeInfoFields[] = {
    HA_VOLUME_INFO_FIELDS(VL32_FSVolumeInfo),
    HA_FIELD(VL32_FSVolumeInfo, driverRefNum, Integer),
};

// One list covers the 44-byte and the 32-byte form, since Integer takes its width from each type's
// member. vMLocalHand and vMDeviceID are not swapped; in the narrow form both are 0.
#define HA_VOL_PARMS_FIELDS(Type)                                                                           \
  HA_FIELD(Type, vMVersion, Integer), HA_FIELD(Type, vMAttrib, Integer), HA_FIELD(Type, vMLocalHand, None), \
      HA_FIELD(Type, vMServerAdr, Integer), HA_FIELD(Type, vMVolumeGrade, Integer),                         \
      HA_FIELD(Type, vMForeignPrivID, Integer), HA_FIELD(Type, vMExtendedAttributes, Integer),              \
      HA_FIELD(Type, vMDeviceID, None), HA_FIELD(Type, vMMaxNameLength, Integer)

constexpr RecordField kGetVolParmsInfoBufferFields[] = {HA_VOL_PARMS_FIELDS(GetVolParmsInfoBuffer)};
constexpr RecordField kVL32GetVolParmsInfoBufferFields[] = {HA_VOL_PARMS_FIELDS(VL32_GetVolParmsInfoBuffer)};

constexpr RecordField kLSItemInfoRecordFields[] = {
    HA_FIELD(LSItemInfoRecord, flags, Integer),
    HA_FIELD(LSItemInfoRecord, filetype, Integer),
    HA_FIELD(LSItemInfoRecord, creator, Integer),
    HA_FIELD(LSItemInfoRecord, extension, None),
};

constexpr RecordField kVL32LSItemInfoRecordFields[] = {
    HA_FIELD(VL32_LSItemInfoRecord, flags, Integer),     HA_FIELD(VL32_LSItemInfoRecord, filetype, Integer),
    HA_FIELD(VL32_LSItemInfoRecord, creator, Integer),   HA_FIELD(VL32_LSItemInfoRecord, extension, None),
    HA_FIELD(VL32_LSItemInfoRecord, iconFileName, None), HA_FIELD(VL32_LSItemInfoRecord, kindID, None),
};

// The birth time travels in host order to every client: the client reads it so.
#define HA_STAT_HEAD(Type, Words)                                                                                 \
  HA_FIELD(Type, st_dev, Integer), HA_FIELD(Type, st_ino, Integer), HA_FIELD(Type, st_mode, Integer),             \
      HA_FIELD(Type, st_nlink, Integer), HA_FIELD(Type, st_uid, Integer), HA_FIELD(Type, st_gid, Integer),        \
      HA_FIELD(Type, st_rdev, Integer), HA_FIELD(Type, st_atimespec, Words), HA_FIELD(Type, st_mtimespec, Words), \
      HA_FIELD(Type, st_ctimespec, Words)
// The spare fields are listed although they are not converted, so that the dump accounts for every
// byte of the record.
#define HA_STAT_TAIL(Type)                                                                                   \
  HA_FIELD(Type, st_size, Integer), HA_FIELD(Type, st_blocks, Integer), HA_FIELD(Type, st_blksize, Integer), \
      HA_FIELD(Type, st_flags, Integer), HA_FIELD(Type, st_gen, Integer), HA_FIELD(Type, st_lspare, None),   \
      HA_FIELD(Type, st_qspare, None)

// Each time is a pair of 8-byte words here, and Words64 reverses them separately so that seconds
// stay ahead of nanoseconds.
constexpr RecordField kStat64_64Fields[] = {
    HA_STAT_HEAD(VL64_64_stat, Words64),
    HA_FIELD(VL64_64_stat, st_birthtimespec, None),
    HA_STAT_TAIL(VL64_64_stat),
};
// Each time is a pair of 4-byte words. Words64 would take the pair as one number and exchange
// seconds with nanoseconds.
constexpr RecordField kStat64_32Fields[] = {
    HA_STAT_HEAD(VL64_32_stat, Words32),
    HA_FIELD(VL64_32_stat, st_birthtimespec, None),
    HA_STAT_TAIL(VL64_32_stat),
};
// This layout has no birth time, so the head joins the tail directly.
constexpr RecordField kStat32Fields[] = {
    HA_STAT_HEAD(VL32_stat, Words32),
    HA_STAT_TAIL(VL32_stat),
};

// f_fsid is a pair of 32-bit words, so it is swapped word by word and its halves keep their order.
// The three names are single-byte characters and have no byte order.
constexpr RecordField kStatFS64Fields[] = {
    HA_FIELD(VL64_statfs, f_bsize, Integer),    HA_FIELD(VL64_statfs, f_iosize, Integer),
    HA_FIELD(VL64_statfs, f_blocks, Integer),   HA_FIELD(VL64_statfs, f_bfree, Integer),
    HA_FIELD(VL64_statfs, f_bavail, Integer),   HA_FIELD(VL64_statfs, f_files, Integer),
    HA_FIELD(VL64_statfs, f_ffree, Integer),    HA_FIELD(VL64_statfs, f_fsid, Words32),
    HA_FIELD(VL64_statfs, f_owner, Integer),    HA_FIELD(VL64_statfs, f_type, Integer),
    HA_FIELD(VL64_statfs, f_flags, Integer),    HA_FIELD(VL64_statfs, f_fssubtype, Integer),
    HA_FIELD(VL64_statfs, f_fstypename, None),  HA_FIELD(VL64_statfs, f_mntonname, None),
    HA_FIELD(VL64_statfs, f_mntfromname, None), HA_FIELD(VL64_statfs, f_reserved, Words32),
};

// f_reserved1 and f_reserved2 carry values from the native f_reserved array, so they are swapped
// at their narrow widths, after the mapper has filled them. f_reserved4 is left as it is.
constexpr RecordField kStatFS32Fields[] = {
    HA_FIELD(VL32_statfs, f_otype, Integer),     HA_FIELD(VL32_statfs, f_oflags, Integer),
    HA_FIELD(VL32_statfs, f_bsize, Integer),     HA_FIELD(VL32_statfs, f_iosize, Integer),
    HA_FIELD(VL32_statfs, f_blocks, Integer),    HA_FIELD(VL32_statfs, f_bfree, Integer),
    HA_FIELD(VL32_statfs, f_bavail, Integer),    HA_FIELD(VL32_statfs, f_files, Integer),
    HA_FIELD(VL32_statfs, f_ffree, Integer),     HA_FIELD(VL32_statfs, f_fsid, Words32),
    HA_FIELD(VL32_statfs, f_owner, Integer),     HA_FIELD(VL32_statfs, f_reserved1, Integer),
    HA_FIELD(VL32_statfs, f_type, Integer),      HA_FIELD(VL32_statfs, f_flags, Integer),
    HA_FIELD(VL32_statfs, f_reserved2, Words32), HA_FIELD(VL32_statfs, f_fstypename, None),
    HA_FIELD(VL32_statfs, f_mntonname, None),    HA_FIELD(VL32_statfs, f_mntfromname, None),
    HA_FIELD(VL32_statfs, f_reserved3, None),    HA_FIELD(VL32_statfs, f_reserved4, None),
};

// Two numbers take 6 of the 70 bytes; the other 64 are the name, made of single bytes.
constexpr RecordField kFSSpecFields[] = {
    HA_FIELD(FSSpec, vRefNum, Integer),
    HA_FIELD(FSSpec, parID, Integer),
    HA_FIELD(FSSpec, name, None),
};

// The code units are converted by the name rules (only the first `length` units), not here.
constexpr RecordField kHFSUniStr255Fields[] = {
    HA_FIELD(HFSUniStr255, length, Integer),
    HA_FIELD(HFSUniStr255, unicode, None),
};

// priv is converted in 16-bit steps, so its words keep their positions and only the bytes within
// each change places.
constexpr RecordField kCatPositionRecFields[] = {
    HA_FIELD(CatPositionRec, initialize, Integer),
    HA_FIELD(CatPositionRec, priv, Words16),
};

#undef HA_FIELD
#undef HA_SUBFIELD

}  // namespace

// Works in place on a record of at least form.size bytes, already in the layout the form
// describes. The fields do not overlap, so their order in the table does not matter, and bytes
// outside the table keep their value.
void convertRecordFields(const RecordForm& form, void* record, ByteOrderStep step) {
  auto* bytes = static_cast<uint8_t*>(record);
  for (const RecordField& f : form.fields) convertField(f, bytes + f.offset, step);
}

// The first number is the size of the form itself, the second that of the agent's native record;
// they are equal where the form is the native one. Both are written by hand, while field offsets
// are computed, so a layout change has to be carried into these numbers too.
const RecordForm kUTCDateTimeForm{"UTCDateTime", 8, 8, kUTCDateTimeFields};
const RecordForm kFSPermissionInfoForm{"FSPermissionInfo", 20, 20, kFSPermissionInfoFields};
const RecordForm kFSCatalogInfoForm{"VL64_FSCatalogInfo", 148, 148, kFSCatalogInfoFields};
const RecordForm kVL32FSCatalogInfoForm{"VL32_FSCatalogInfo", 144, 148, kVL32FSCatalogInfoFields};
const RecordForm kFSVolumeInfoForm{"VL64_FSVolumeInfo", 128, 128, kFSVolumeInfoFields};
const RecordForm kVL32FSVolumeInfoForm{"VL32_FSVolumeInfo", 126, 128, kVL32FSVolumeInfoFields};
const RecordForm kGetVolParmsInfoBufferForm{"VL64_GetVolParmsInfoBuffer", 44, 44, kGetVolParmsInfoBufferFields};
const RecordForm kVL32GetVolParmsInfoBufferForm{"VL32_GetVolParmsInfoBuffer", 32, 44, kVL32GetVolParmsInfoBufferFields};
const RecordForm kLSItemInfoRecordForm{"VL64_LSItemInfoRecord", 20, 20, kLSItemInfoRecordFields};
// The only form here that is larger than its native record.
const RecordForm kVL32LSItemInfoRecordForm{"VL32_LSItemInfoRecord", 24, 20, kVL32LSItemInfoRecordFields};
// All three stat forms are measured against the same 144-byte native record.
const RecordForm kStat64_64Form{"VL64_64_stat", 144, 144, kStat64_64Fields};
const RecordForm kStat64_32Form{"VL64_32_stat", 108, 144, kStat64_32Fields};
const RecordForm kStat32Form{"VL32_stat", 96, 144, kStat32Fields};
const RecordForm kStatFS64Form{"VL64_statfs", 2168, 2168, kStatFS64Fields};
const RecordForm kStatFS32Form{"VL32_statfs", 272, 2168, kStatFS32Fields};
// Also serves as the 32-bit FSSpec, which has the same layout.
const RecordForm kFSSpecForm{"VL64_FSSpec", 70, 70, kFSSpecFields};
// 2 bytes of length and 255 * 2 bytes of code units; converting by this form alone changes only
// the length.
const RecordForm kHFSUniStr255Form{"HFSUniStr255", 512, 512, kHFSUniStr255Fields};
const RecordForm kCatPositionRecForm{"CatPositionRec", 16, 16, kCatPositionRecFields};

}  // namespace ha
