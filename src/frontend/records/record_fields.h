#pragma once
// One descriptor table per record form: every field's name, offset, width and how its
// bytes change between host order (little-endian) and big-endian. The byte-order
// converters and the layout dump are both driven by these tables.
#include <cstdint>
#include <span>

namespace ha {

enum class SwapKind : uint8_t {
  None,         // bytes, text, opaque words, and fields that travel in host order on purpose
  Integer,      // one integer as wide as the field
  Words16,      // consecutive 16-bit integers filling the field
  Words32,      // consecutive 32-bit integers filling the field
  Words64,      // consecutive 64-bit integers filling the field
  DateTime,     // a UTCDateTime: 16-, 32- and 16-bit parts
  FinderInfo,   // file type and creator (32 each) and Finder flags (16); bytes 10-15 untouched
  LowHalfWord,  // a 32-bit field of which only the low 16 bits travel, in its first two bytes
};

struct RecordField {
  const char* name;
  uint16_t offset;
  uint16_t size;
  SwapKind swap;
};

struct RecordForm {
  const char* name;
  uint32_t size;        // bytes of this form
  uint32_t nativeSize;  // bytes of the agent's own record this form stands for
  std::span<const RecordField> fields;
};

enum class ByteOrderStep { ToBigEndian, FromBigEndian };

// Converts every field of one record of `form` in place.
void convertRecordFields(const RecordForm& form, void* record, ByteOrderStep step);

extern const RecordForm kUTCDateTimeForm;
extern const RecordForm kFSPermissionInfoForm;
extern const RecordForm kFSCatalogInfoForm;              // 148, native
extern const RecordForm kVL32FSCatalogInfoForm;          // 144
extern const RecordForm kFSVolumeInfoForm;               // 128, native
extern const RecordForm kVL32FSVolumeInfoForm;           // 126
extern const RecordForm kGetVolParmsInfoBufferForm;      // 44, native
extern const RecordForm kVL32GetVolParmsInfoBufferForm;  // 32
extern const RecordForm kLSItemInfoRecordForm;           // 20, native
extern const RecordForm kVL32LSItemInfoRecordForm;       // 24
extern const RecordForm kStat64_64Form;                  // 144, native
extern const RecordForm kStat64_32Form;                  // 108
extern const RecordForm kStat32Form;                     // 96
extern const RecordForm kStatFS64Form;                   // 2168, native
extern const RecordForm kStatFS32Form;                   // 272
extern const RecordForm kFSSpecForm;                     // 70
extern const RecordForm kHFSUniStr255Form;               // 512; the code units need the name rules
extern const RecordForm kCatPositionRecForm;             // 16

}  // namespace ha
