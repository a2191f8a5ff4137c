// labels: unit parser
// Hand-written golden bytes for the conversions whose edges the client depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frontend/records/byte_order.h"
#include "frontend/records/client_form.h"
#include "frontend/records/record_dissect.h"
#include "frontend/records/record_widths.h"

namespace ha {
namespace {

// The three flags are bigEndian, is64Bit and has64BitInodes, in that order. The expected bytes
// below assume a little-endian host, so the big-endian forms show every swap and the little-endian
// ones show plain host order.
const ClientForm kBigEndian64{true, true, true};
const ClientForm kLittleEndian64{false, true, true};
const ClientForm kBigEndian32{true, false, false};
const ClientForm kLittleEndian32{false, false, false};

// Copies the half-open range from offset to offset + n. Nothing checks the bounds, so b must hold
// at least offset + n bytes; tests that assert the record's size first stop before a bad slice.
Bytes slice(const Bytes& b, size_t offset, size_t n) {
  return Bytes(b.begin() + long(offset), b.begin() + long(offset + n));
}

TEST(RecordEdges, DriverRefNumTravelsAsItsLow16Bits) {
  FSVolumeInfo info{};
  info.driverRefNum = -5;
  struct Case {
    ClientForm form;
    size_t size;
    Bytes tail;
  };
  // -5 is 0xFFFB in 16 bits. The field is four bytes wide in the 64-bit form and two in the 32-bit
  // form. Big-endian puts the swapped 16 bits first and zeros after them, while little-endian
  // keeps the sign-extended host word FB FF FF FF.
  const Case cases[] = {
      {kBigEndian64, 128, {0xFF, 0xFB, 0x00, 0x00}},
      {kLittleEndian64, 128, {0xFB, 0xFF, 0xFF, 0xFF}},
      {kBigEndian32, 126, {0xFF, 0xFB}},
      {kLittleEndian32, 126, {0xFB, 0xFF}},
  };
  for (const Case& c : cases) {
    const Bytes sent = volumeInfoToClient(info, c.form);
    ASSERT_EQ(sent.size(), c.size);
    // The field is the record's last, so the slice ends exactly at its end: 124 + 4 = 128 or 124 +
    // 2 = 126.
    EXPECT_EQ(slice(sent, 124, c.tail.size()), c.tail) << c.form.bigEndian << c.form.is64Bit;
    // Coming back, the 16-bit value is sign-extended again in either width.
    EXPECT_EQ(volumeInfoFromClient(sent, c.form).driverRefNum, -5);
  }
}

// Builds a host-order name: a 16-bit length, then 255 units numbered 0x4100 to 0x41FE, 512 bytes
// in all. The length is stored unchecked, so a caller can claim more units than there are. Since
// each unit has its own value, a swapped or misplaced one shows in the bytes.
HFSUniStr255 nameWithLength(uint16_t length) {
  HFSUniStr255 name{};
  std::memcpy(&name, &length, 2);
  for (int i = 0; i < 255; ++i) {
    const uint16_t unit = uint16_t(0x4100 + i);
    std::memcpy(reinterpret_cast<uint8_t*>(&name) + 2 + 2 * i, &unit, 2);
  }
  return name;
}

// Reads the first two bytes as a host-order number, so it gives the true length only for a name
// already converted from the client's order.
uint16_t lengthOf(const HFSUniStr255& name) {
  uint16_t length;
  std::memcpy(&length, &name, 2);
  return length;
}

TEST(RecordEdges, OutgoingNameSwapsAtMost255Units) {
  // The length 300 goes out as it is, 0x012C, but the swap has to stop at unit 254. That unit sits
  // at 2 + 2 * 254 = 510 and holds 0x41FE; it fills the last two bytes of the record, and a loop
  // over 300 units would run 90 bytes past them.
  const Bytes sent = nameToClient(nameWithLength(300), kBigEndian64);
  EXPECT_EQ(slice(sent, 0, 2), (Bytes{0x01, 0x2C}));
  EXPECT_EQ(slice(sent, 2, 2), (Bytes{0x41, 0x00}));
  EXPECT_EQ(slice(sent, 510, 2), (Bytes{0x41, 0xFE}));
  // Length 0: only the length field changes.
  const HFSUniStr255 empty = nameWithLength(0);
  // With no units counted, none is swapped: the 510 bytes after the length stay in host order even
  // for a big-endian client.
  const Bytes unchanged = nameToClient(empty, kBigEndian64);
  EXPECT_EQ(std::memcmp(unchanged.data() + 2, reinterpret_cast<const uint8_t*>(&empty) + 2, 510), 0);
}

// A name the client sends never claims more than 255 units, whatever its byte order.
TEST(RecordEdges, IncomingNameLengthIsClampedTo255) {
  struct Case {
    ClientForm form;
    uint8_t lengthBytes[2];
    uint16_t length;
  };
  const Case cases[] = {
      {kBigEndian64, {0x01, 0x2C}, 255},  // 300
      {kBigEndian64, {0x80, 0x00}, 255},  // reads as negative in a signed field
      {kBigEndian64, {0x00, 0xFF}, 255},    {kBigEndian64, {0x00, 0x03}, 3},    {kLittleEndian64, {0x2C, 0x01}, 255},
      {kLittleEndian64, {0xFF, 0xFF}, 255}, {kLittleEndian64, {0x03, 0x00}, 3},
  };
  for (const Case& c : cases) {
    Bytes raw(512, 0x00);
    raw[0] = c.lengthBytes[0];
    raw[1] = c.lengthBytes[1];
    raw[2] = 0x00;
    raw[3] = 0x41;
    // The unit bytes 00 41 read as 0x0041 from a big-endian client and 0x4100 from a little-endian
    // one. The clamp must act on the length in host order: 01 2C read unswapped would be 0x2C01,
    // not 300.
    const HFSUniStr255 name = nameFromClient(raw, c.form);
    EXPECT_EQ(lengthOf(name), c.length) << int(c.lengthBytes[0]) << " " << int(c.lengthBytes[1]);
    uint16_t first;
    std::memcpy(&first, reinterpret_cast<const uint8_t*>(&name) + 2, 2);
    EXPECT_EQ(first, c.form.bigEndian ? 0x0041 : 0x4100);
  }
  // The bulk name block clamps every slot.
  HFSUniStr255Block block{};
  for (HFSUniStr255& slot : block.slots) {
    const uint16_t length = 0x2C01;  // 300 in big-endian bytes
    std::memcpy(&slot, &length, 2);
  }
  Convert_fromBE_HFSUniStr255Block(&block);
  for (const HFSUniStr255& slot : block.slots) EXPECT_EQ(lengthOf(slot), 255);
}

TEST(RecordEdges, FinderInfoSwapsTypeCreatorAndFlagsOnly) {
  FSCatalogInfo info{};
  for (int i = 0; i < 16; ++i) info.finderInfo[i] = uint8_t(i + 1);
  for (int i = 0; i < 16; ++i) info.extFinderInfo[i] = uint8_t(0xA0 + i);
  // Bytes 0-3 and 4-7 are swapped as 32-bit words and bytes 8-9 as a 16-bit one; the last six keep
  // their places. The extended info after them is passed through untouched.
  const Bytes expectedFinder = {4, 3, 2, 1, 8, 7, 6, 5, 10, 9, 11, 12, 13, 14, 15, 16};
  const Bytes wide = catalogInfoToClient(info, kBigEndian64);
  EXPECT_EQ(slice(wide, 76, 16), expectedFinder);
  EXPECT_EQ(slice(wide, 92, 16), Bytes(info.extFinderInfo, info.extFinderInfo + 16));
  // The 32-bit record is four bytes shorter ahead of this field, so the same 16 bytes start at 72
  // instead of 76.
  const Bytes narrow = catalogInfoToClient(info, kBigEndian32);
  EXPECT_EQ(slice(narrow, 72, 16), expectedFinder);
}

TEST(RecordEdges, MountInfoConvertsTheAfpWordsOnlyForAfpMedia) {
  Bytes info(40);
  for (size_t i = 0; i < info.size(); ++i) info[i] = uint8_t(0x10 + i);
  const Bytes other = volumeMountInfoToClient(info, kBigEndian64);
  // The head is a 16-bit word, a 32-bit media type at offset 2 and another 16-bit word. It is
  // swapped for any media; the bytes from 8 on change only when the type matches.
  EXPECT_EQ(slice(other, 0, 8), (Bytes{0x11, 0x10, 0x15, 0x14, 0x13, 0x12, 0x17, 0x16}));
  EXPECT_EQ(slice(other, 8, 32), slice(info, 8, 32));

  // The host stores this word as the bytes m p f a, so the swap sends it out in reading order.
  const uint32_t afpm = 0x6166706D;  // "afpm" as a host-order word
  std::memcpy(info.data() + 2, &afpm, 4);
  const Bytes afp = volumeMountInfoToClient(info, kBigEndian64);
  EXPECT_EQ(slice(afp, 2, 4), (Bytes{'a', 'f', 'p', 'm'}));
  EXPECT_EQ(slice(afp, 8, 2), slice(info, 8, 2));
  // These are two separate 16-bit words, at 10 and 12, not one 32-bit word, which would have come
  // out as 1D 1C 1B 1A.
  EXPECT_EQ(slice(afp, 10, 4), (Bytes{0x1B, 0x1A, 0x1D, 0x1C}));
  EXPECT_EQ(slice(afp, 28, 2), (Bytes{0x2D, 0x2C}));
  EXPECT_EQ(slice(afp, 30, 10), slice(info, 30, 10));
  // Coming back the media type is read after the head is in host order again.
  Bytes back = afp;
  Convert_fromBE_VolumeMountInfo(back);
  EXPECT_EQ(back, info);
  // A record too short for its head is left alone.
  Bytes tiny = {1, 2, 3};
  Convert_toBE_VolumeMountInfo(tiny);
  EXPECT_EQ(tiny, (Bytes{1, 2, 3}));
}

TEST(RecordEdges, StatForAClientWith32BitInodes) {
  StructStat st{};
  st.st_ino = 5;
  st.st_mtimespec = {1'600'000'000, 250};
  st.st_birthtimespec = {7, 8};
  const Bytes sent = statToClient(st, kBigEndian32);
  ASSERT_EQ(sent.size(), 96u);
  EXPECT_EQ(slice(sent, 4, 4), (Bytes{0x00, 0x00, 0x00, 0x05}));
  // Seconds and nanoseconds shrink to four bytes each: 1,600,000,000 is 0x5F5E1000 and 250 is
  // 0xFA.
  EXPECT_EQ(slice(sent, 32, 8), (Bytes{0x5F, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFA}));

  // An inode number too big for the field loses its high half without any error: 2^32 + 7 arrives
  // as 7.
  st.st_ino = (uint64_t(1) << 32) + 7;
  EXPECT_EQ(slice(statToClient(st, kLittleEndian32), 4, 4), (Bytes{7, 0, 0, 0}));
}

// The birth time is the exception among the stat times checked here: a big-endian client gets the
// modification time swapped but the birth time as the host stores it. Swapping it for consistency
// would change what the client receives.
TEST(RecordEdges, BirthTimeTravelsInHostOrder) {
  StructStat st{};
  st.st_mtimespec = {0x0102030405060708, 0x1112131415161718};
  st.st_birthtimespec = {0x2122232425262728, 0x3132333435363738};
  const Bytes sent = statToClient(st, kBigEndian64);
  EXPECT_EQ(slice(sent, 48, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(slice(sent, 80, 8), (Bytes{0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}));

  // A 32-bit client with 64-bit inodes gets four-byte times holding the low half of each value:
  // 0x05060708 swapped for the modification time, 0x25262728 in host order for the birth time.
  const Bytes narrow = statToClient(st, ClientForm{true, false, true});
  ASSERT_EQ(narrow.size(), 108u);
  EXPECT_EQ(slice(narrow, 36, 4), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(slice(narrow, 52, 4), (Bytes{0x28, 0x27, 0x26, 0x25}));
}

TEST(RecordEdges, StatFSNarrowsCountsAndCutsMountPaths) {
  StructStatFS fs{};
  fs.f_bfree = (uint64_t(1) << 32) + 10;
  fs.f_reserved[5] = 1;
  fs.f_reserved[6] = 0x11223344;
  fs.f_reserved[7] = 0x55667788;
  std::memset(fs.f_mntonname, 'p', sizeof fs.f_mntonname);  // 1024 characters, no terminator
  std::memcpy(fs.f_fstypename, "averyveryverylongtype", 16);
  const Bytes sent = statFSToClient(fs, kLittleEndian32);
  ASSERT_EQ(sent.size(), 272u);
  // Counts keep their low 32 bits, so 2^32 + 10 becomes 10.
  EXPECT_EQ(slice(sent, 16, 4), (Bytes{10, 0, 0, 0}));
  EXPECT_EQ(slice(sent, 44, 2), (Bytes{1, 0}));
  EXPECT_EQ(slice(sent, 52, 8), (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
  // The path field is 90 bytes at offset 75, so 89 characters fit before the terminator at 164.
  // The type name has 15 bytes at offset 60, hence 14 characters and a terminator just before the
  // path.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data()) + 75), std::string(89, 'p'));
  EXPECT_EQ(sent[75 + 89], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data()) + 60), "averyveryveryl");

  // A client's 90-byte path without a terminator is still terminated once widened.
  VL32_statfs narrow{};
  std::memset(narrow.f_mntonname, 'q', sizeof narrow.f_mntonname);
  // This record has no initialiser, so the terminator after the 90 characters has to be written by
  // the mapping itself.
  VL64_statfs wide;
  MapStatFSTo64(&narrow, &wide);
  EXPECT_EQ(std::string(wide.f_mntonname), std::string(90, 'q'));
}

TEST(RecordEdges, EachClientGetsTheFormItsWidthsSelect) {
  struct Case {
    bool is64Bit, has64BitInodes;
    size_t stat, statfs, catalog, volume, parms, item;
  };
  // The inode width alone selects the statfs form, and without 64-bit inodes stat takes its
  // 96-byte form at either data width. The other four records follow the data width alone; the
  // item record is the one that is larger for 32-bit clients, 24 bytes against 20.
  const Case cases[] = {
      {true, true, 144, 2168, 148, 128, 44, 20},
      {true, false, 96, 272, 148, 128, 44, 20},
      {false, true, 108, 2168, 144, 126, 32, 24},
      {false, false, 96, 272, 144, 126, 32, 24},
  };
  for (const Case& c : cases) {
    for (bool big : {true, false}) {
      const ClientForm form{big, c.is64Bit, c.has64BitInodes};
      EXPECT_EQ(statToClient(StructStat{}, form).size(), c.stat);
      EXPECT_EQ(statFSToClient(StructStatFS{}, form).size(), c.statfs);
      EXPECT_EQ(catalogInfoToClient(FSCatalogInfo{}, form).size(), c.catalog);
      // The block is 16 catalog records back to back, with no header or padding: 2368 bytes or
      // 2304.
      EXPECT_EQ(catalogInfoBlockToClient(FSCatalogInfoBlock{}, form).size(), 16 * c.catalog);
      EXPECT_EQ(volumeInfoToClient(FSVolumeInfo{}, form).size(), c.volume);
      EXPECT_EQ(volParmsToClient(GetVolParmsInfoBuffer{}, form).size(), c.parms);
      EXPECT_EQ(itemInfoToClient(LSItemInfoRecord{}, form).size(), c.item);
    }
  }
  // Only the setting 1 selects little-endian here; 0 and 2 both give big-endian.
  EXPECT_TRUE(ClientForm::fromSettings(0, false, false).bigEndian);
  EXPECT_TRUE(ClientForm::fromSettings(2, false, false).bigEndian);
  EXPECT_FALSE(ClientForm::fromSettings(1, false, false).bigEndian);
}

TEST(RecordEdges, ShortInboundRecordLeavesTheRestZero) {
  // The eight bytes end exactly where nodeID begins: two bytes of flags, two of volume and four of
  // parent ID.
  const Bytes partial = {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03};
  const FSCatalogInfo info = catalogInfoFromClient(partial, kBigEndian64);
  EXPECT_EQ(info.nodeFlags, 1);
  EXPECT_EQ(info.volume, 2);
  EXPECT_EQ(info.parentDirID, 3u);
  EXPECT_EQ(info.nodeID, 0u);
  EXPECT_EQ(info.textEncodingHint, 0u);
  EXPECT_EQ(catalogInfoFromClient({}, kBigEndian32).valence, 0u);
}

// Records inside byte buffers need no alignment: the code only copies bytes in and out.
TEST(RecordEdges, RecordsAtOddAddressesConvert) {
  // The 8-byte alignment of the buffer makes buffer + 1 certainly odd. The 144-byte wide record
  // starts there and the narrow one follows at 145, also odd.
  alignas(8) uint8_t buffer[1 + sizeof(VL64_64_stat) + sizeof(VL32_stat)] = {};
  auto* wide = reinterpret_cast<VL64_64_stat*>(buffer + 1);
  auto* narrow = reinterpret_cast<VL32_stat*>(buffer + 1 + sizeof(VL64_64_stat));
  const uint64_t ino = 0x1234;
  std::memcpy(buffer + 1 + 8, &ino, 8);
  Convert_toBE_StructStat(wide);
  Convert_fromBE_StructStat(wide);
  MapStat64_64To32(wide, narrow);
  Convert_toBE_StructStat(narrow);
  // The inode number is at offset 8 of the wide record and offset 4 of the narrow one. The first
  // two conversions cancel out, so 0x1234 ends as 00 00 12 34 in narrow bytes 4 to 7.
  EXPECT_EQ(buffer[1 + 144 + 6], 0x12);
  EXPECT_EQ(buffer[1 + 144 + 7], 0x34);
}

TEST(RecordEdges, DissectListsEveryFormWithItsSizes) {
  const std::vector<std::string> lines = dissectLines();
  // Compares whole lines, so a change in padding or tabs fails as surely as a wrong size or
  // offset.
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Dissect: FSPermissionInfo       Structure Size: 20 (native)"));
  EXPECT_TRUE(has("Dissect: VL32_FSSpec\t\t    Structure Size: 70 vs 70 (native)"));
  EXPECT_TRUE(has("Dissect: VL32_statfs            Structure Size: 272 vs 2168 (native)"));
  EXPECT_TRUE(has("<no members>"));
  EXPECT_TRUE(has("vRefNum:      size: 2      offset: 0   "));
  EXPECT_TRUE(has("f_mntonname:        size: 90     offset: 75  "));
}

}  // namespace
}  // namespace ha
