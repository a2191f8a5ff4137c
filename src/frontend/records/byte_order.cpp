/*
 * Swaps client records in place between host and big-endian order. Records of fixed layout go
 * through one field walker, driven by a form that describes the layout, so their converters differ
 * only in form and direction. Names and volume mount records are swapped by hand, because a length
 * or media type inside them decides how much more to swap. That deciding value has to be read in
 * host order, which fixes the order of steps in each direction. Nothing marks a record as
 * converted, so the caller must convert it exactly once.
 */
#include "frontend/records/byte_order.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "base/fourcc.h"
#include "frontend/records/record_fields.h"

namespace ha {

namespace {

constexpr uint16_t kMaxNameUnits = 255;

void toBE(const RecordForm& form, void* record) { convertRecordFields(form, record, ByteOrderStep::ToBigEndian); }
void fromBE(const RecordForm& form, void* record) { convertRecordFields(form, record, ByteOrderStep::FromBigEndian); }

// 0x1234 gives 0x12 | 0x123400, and the cast drops the top byte to leave 0x3412.
uint16_t swap16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }

// Copied with memcpy because p is a plain byte pointer that need not be aligned for a 16-bit read.
uint16_t loadUnit(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void storeUnit(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The count is in 16-bit units, not bytes, and is not checked here: callers bound it first.
void swapUnits(uint8_t* units, unsigned count) {
  for (unsigned i = 0; i < count; ++i) storeUnit(units + 2 * i, swap16(loadUnit(units + 2 * i)));
}

uint8_t* nameBytes(HFSUniStr255* name) { return reinterpret_cast<uint8_t*>(name); }

// Stores the incoming length, at most 255 whatever the client claimed, and returns it.
uint16_t clampIncomingLength(uint8_t* name, uint16_t hostLength) {
  // The length must already be in host order. Wire bytes 00 05 read without the swap would be 1280
  // and be clamped to 255 instead of giving 5.
  const uint16_t length = hostLength > kMaxNameUnits ? kMaxNameUnits : hostLength;
  storeUnit(name, length);
  return length;
}

// The ten 16-bit words of an AFP mount record after its 8-byte head and two single bytes.
constexpr size_t kAfpWordsOffset = 10;
// One past the last word: 10 + 10 * 2.
constexpr size_t kAfpWordsEnd = 30;
constexpr uint32_t kAfpMountMedia = FourCC("afpm").value;

// Reads without a size check, so callers first make sure that the whole head is there.
uint32_t loadMedia(std::span<const uint8_t> info) {
  uint32_t media;
  std::memcpy(&media, info.data() + offsetof(VolumeMountInfoHeader, media), 4);
  return media;
}

// Reverses the 2-byte length, the 4-byte media type at 2..5 and the 2-byte flags. Reversing is its
// own inverse, so both directions share this.
void swapVolumeMountHead(std::span<uint8_t> info) {
  uint8_t* p = info.data();
  std::swap(p[0], p[1]);
  std::swap(p[2], p[5]);
  std::swap(p[3], p[4]);
  std::swap(p[6], p[7]);
}

void swapAfpWords(std::span<uint8_t> info) {
  // All ten words or none: a 28-byte record keeps its words as they are, though nine of them would
  // fit.
  if (info.size() < kAfpWordsEnd) return;
  swapUnits(info.data() + kAfpWordsOffset, (kAfpWordsEnd - kAfpWordsOffset) / 2);
}

}  // namespace

void Convert_toBE_FSCatalogInfo(FSCatalogInfo* info) { toBE(kFSCatalogInfoForm, info); }
void Convert_fromBE_FSCatalogInfo(FSCatalogInfo* info) { fromBE(kFSCatalogInfoForm, info); }
void Convert_toBE_FSCatalogInfo(VL32_FSCatalogInfo* info) { toBE(kVL32FSCatalogInfoForm, info); }
void Convert_fromBE_FSCatalogInfo(VL32_FSCatalogInfo* info) { fromBE(kVL32FSCatalogInfoForm, info); }

void Convert_toBE_FSCatalogInfoBlock(FSCatalogInfoBlock* block) {
  for (FSCatalogInfo& slot : block->slots) Convert_toBE_FSCatalogInfo(&slot);
}
void Convert_fromBE_FSCatalogInfoBlock(FSCatalogInfoBlock* block) {
  for (FSCatalogInfo& slot : block->slots) Convert_fromBE_FSCatalogInfo(&slot);
}
void Convert_toBE_FSCatalogInfoBlock(VL32_FSCatalogInfoBlock* block) {
  for (VL32_FSCatalogInfo& slot : block->slots) Convert_toBE_FSCatalogInfo(&slot);
}

void Convert_toBE_FSVolumeInfo(FSVolumeInfo* info) { toBE(kFSVolumeInfoForm, info); }
void Convert_fromBE_FSVolumeInfo(FSVolumeInfo* info) { fromBE(kFSVolumeInfoForm, info); }
void Convert_toBE_FSVolumeInfo(VL32_FSVolumeInfo* info) { toBE(kVL32FSVolumeInfoForm, info); }
void Convert_fromBE_FSVolumeInfo(VL32_FSVolumeInfo* info) { fromBE(kVL32FSVolumeInfoForm, info); }

void Convert_toBE_GetVolParmsInfoBuffer(GetVolParmsInfoBuffer* parms) { toBE(kGetVolParmsInfoBufferForm, parms); }
void Convert_fromBE_GetVolParmsInfoBuffer(GetVolParmsInfoBuffer* parms) { fromBE(kGetVolParmsInfoBufferForm, parms); }
void Convert_toBE_GetVolParmsInfoBuffer(VL32_GetVolParmsInfoBuffer* parms) {
  toBE(kVL32GetVolParmsInfoBufferForm, parms);
}
void Convert_fromBE_GetVolParmsInfoBuffer(VL32_GetVolParmsInfoBuffer* parms) {
  fromBE(kVL32GetVolParmsInfoBufferForm, parms);
}

void Convert_toBE_LSItemInfoRecord(LSItemInfoRecord* info) { toBE(kLSItemInfoRecordForm, info); }
void Convert_fromBE_LSItemInfoRecord(LSItemInfoRecord* info) { fromBE(kLSItemInfoRecordForm, info); }
void Convert_toBE_LSItemInfoRecord(VL32_LSItemInfoRecord* info) { toBE(kVL32LSItemInfoRecordForm, info); }
void Convert_fromBE_LSItemInfoRecord(VL32_LSItemInfoRecord* info) { fromBE(kVL32LSItemInfoRecordForm, info); }

// The pointer type alone picks among the three stat layouts, so a buffer cast to the wrong one
// would be swapped at the wrong offsets.
void Convert_toBE_StructStat(StructStat* st) { toBE(kStat64_64Form, st); }
void Convert_fromBE_StructStat(StructStat* st) { fromBE(kStat64_64Form, st); }
void Convert_toBE_StructStat(VL64_32_stat* st) { toBE(kStat64_32Form, st); }
void Convert_fromBE_StructStat(VL64_32_stat* st) { fromBE(kStat64_32Form, st); }
void Convert_toBE_StructStat(VL32_stat* st) { toBE(kStat32Form, st); }
void Convert_fromBE_StructStat(VL32_stat* st) { fromBE(kStat32Form, st); }

void Convert_toBE_StructStatFS(StructStatFS* st) { toBE(kStatFS64Form, st); }
void Convert_fromBE_StructStatFS(StructStatFS* st) { fromBE(kStatFS64Form, st); }
void Convert_toBE_StructStatFS(VL32_statfs* st) { toBE(kStatFS32Form, st); }
void Convert_fromBE_StructStatFS(VL32_statfs* st) { fromBE(kStatFS32Form, st); }

void Convert_toBE_FSSpec(FSSpec* spec) { toBE(kFSSpecForm, spec); }
void Convert_fromBE_FSSpec(FSSpec* spec) { fromBE(kFSSpecForm, spec); }

void Convert_toBE_CatPositionRec(CatPositionRec* position) { toBE(kCatPositionRecForm, position); }
void Convert_fromBE_CatPositionRec(CatPositionRec* position) { fromBE(kCatPositionRecForm, position); }

void Convert_toBE_HFSUniStr255(HFSUniStr255* name) {
  uint8_t* p = nameBytes(name);
  // Read before the length is swapped, as the unit count is needed in host order. Taken as signed,
  // 40000 becomes -25536 and stops at the test below with its units untouched.
  const int16_t length = int16_t(loadUnit(p));
  storeUnit(p, swap16(uint16_t(length)));
  if (length <= 0) return;
  // Only the count is limited, to stay inside the record; the length already stored is not, so 300
  // goes out as 300 with 255 units swapped.
  swapUnits(p + 2, length < kMaxNameUnits ? unsigned(length) : kMaxNameUnits);
}

void Convert_fromBE_HFSUniStr255(HFSUniStr255* name) {
  uint8_t* p = nameBytes(name);
  // Works from the inside out: bytes 01 2C load as 0x2C01, swap to 300, are stored as 255, and
  // then 255 units are swapped.
  swapUnits(p + 2, clampIncomingLength(p, swap16(loadUnit(p))));
}

void Convert_fromLE_HFSUniStr255(HFSUniStr255* name) {
  uint8_t* p = nameBytes(name);
  // The returned length is not needed, since the units are already in host order.
  clampIncomingLength(p, loadUnit(p));
}

void Convert_toBE_HFSUniStr255Block(HFSUniStr255Block* block) {
  for (HFSUniStr255& slot : block->slots) Convert_toBE_HFSUniStr255(&slot);
}
void Convert_fromBE_HFSUniStr255Block(HFSUniStr255Block* block) {
  for (HFSUniStr255& slot : block->slots) Convert_fromBE_HFSUniStr255(&slot);
}

// The media type decides about the AFP words while it is in host order: before the head
// is swapped going out, after it is swapped coming in.
void Convert_toBE_VolumeMountInfo(std::span<uint8_t> info) {
  // A record shorter than its head is left untouched, which also keeps the media type read within
  // bounds.
  if (info.size() < sizeof(VolumeMountInfoHeader)) return;
  const bool afp = loadMedia(info) == kAfpMountMedia;
  swapVolumeMountHead(info);
  if (afp) swapAfpWords(info);
}

void Convert_fromBE_VolumeMountInfo(std::span<uint8_t> info) {
  if (info.size() < sizeof(VolumeMountInfoHeader)) return;
  swapVolumeMountHead(info);
  // Before the head swap this would compare a byte-reversed type, miss the match and leave the AFP
  // words in big-endian order.
  if (loadMedia(info) == kAfpMountMedia) swapAfpWords(info);
}

}  // namespace ha
