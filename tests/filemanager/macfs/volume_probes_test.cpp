// labels: unit parser
// The boot-block probes: hand-built HFS, HFS Plus and HFSX headers (big-endian, laid out by
// the published volume format) and FAT boot sectors whose cluster counts sit on each side
// of the FAT12/16/32 limits, read from memory; FAT image files made by mkfs.vfat, probed as
// files (never mounted) and checked against blkid.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/unique_fd.h"
#include "base/value.h"
#include "filemanager/macfs/volume_probes.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace {

using ha::Bytes;
using namespace ha::macfs;
using ha::test::commandOutput;

struct Image {
  Bytes bytes = Bytes(64 * 1024);
  void be16(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v >> 8);
    bytes[at + 1] = uint8_t(v);
  }
  void be32(size_t at, uint32_t v) {
    be16(at, uint16_t(v >> 16));
    be16(at + 2, uint16_t(v));
  }
  void le16(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
  void le32(size_t at, uint32_t v) {
    le16(at, uint16_t(v));
    le16(at + 2, uint16_t(v >> 16));
  }
  BlockReader reader() const {
    return [this](uint64_t offset, std::span<uint8_t> into) {
      if (offset + into.size() > bytes.size()) return false;
      std::memcpy(into.data(), bytes.data() + offset, into.size());
      return true;
    };
  }
};

// An HFS Plus or HFSX volume header at `base` + 1024: 4 KiB blocks, the catalog file's
// header node in block 2 (from the volume's start).
struct HfsPlus {
  uint16_t signature = 0x482B;
  uint16_t version = 4;
  uint32_t attributes = 0;
  uint32_t journalInfoBlock = 0;
  uint16_t maxKeyLength = 516;
  uint8_t keyCompareType = 0xBC;

  void writeInto(Image& image, size_t base = 0) const {
    const size_t header = base + 1024;
    image.be16(header, signature);
    image.be16(header + 2, version);
    image.be32(header + 4, attributes);
    image.be32(header + 12, journalInfoBlock);
    image.be32(header + 0x28, 4096);
    image.be32(header + 0x120, 2);
    const size_t node = base + 2 * 4096;
    image.be16(node + 0x22, maxKeyLength);
    image.bytes[node + 0x33] = keyCompareType;
  }
};

std::optional<int16_t> probedHfs(const HfsPlus& volume) {
  Image image;
  volume.writeInto(image);
  return probeHfs(image.reader());
}

TEST(HfsProbe, SubtypesFollowSignatureJournalAndKeyCompare) {
  constexpr uint32_t kJournaled = 0x2000;
  const struct {
    const char* what;
    HfsPlus volume;
    std::optional<int16_t> subtype;
  } cases[] = {
      {"HFS Plus", {}, 0},
      {"journaled", {.attributes = kJournaled, .journalInfoBlock = 5}, 1},
      {"journal bit without journal block", {.attributes = kJournaled}, 0},
      {"journal block without journal bit", {.journalInfoBlock = 5}, 0},
      {"HFSX, binary compare", {.signature = 0x4858, .version = 5}, 2},
      {"HFSX journaled", {.signature = 0x4858, .version = 5, .attributes = kJournaled, .journalInfoBlock = 9}, 3},
      {"HFSX folding case", {.signature = 0x4858, .version = 5, .keyCompareType = 0xCF}, 0},
      {"HFSX with short keys", {.signature = 0x4858, .version = 5, .maxKeyLength = 255}, 0},
      {"HFS Plus with version 5", {.version = 5}, std::nullopt},
      {"HFSX with version 4", {.signature = 0x4858, .version = 4}, std::nullopt},
      {"no signature", {.signature = 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probedHfs(c.volume), c.subtype) << c.what;
}

// A master directory block at 1024 that wraps an HFS Plus volume: allocation blocks of
// 4 KiB from sector 16, the wrapped volume from allocation block 2 (byte 16384).
TEST(HfsProbe, AWrapperLeadsToTheVolumeItHolds) {
  Image image;
  image.be16(1024, 0x4244);
  image.be32(1024 + 0x14, 4096);
  image.be16(1024 + 0x1C, 16);
  image.be16(1024 + 0x7C, 0x482B);
  image.be16(1024 + 0x7E, 2);
  std::array<uint8_t, 512> mdb{};
  std::memcpy(mdb.data(), image.bytes.data() + 1024, 512);
  EXPECT_EQ(getwrapper(mdb), 16384u);
  HfsPlus{.signature = 0x4858, .version = 5, .attributes = 0x2000, .journalInfoBlock = 1}.writeInto(image, 16384);
  EXPECT_EQ(probeHfs(image.reader()), 3);

  // Plain HFS: no embedded signature, or a wrapped block that is HFS again.
  Image plain;
  plain.be16(1024, 0x4244);
  EXPECT_EQ(probeHfs(plain.reader()), kHfsPlainSubtype);
  plain.be16(1024 + 0x7C, 0x482B);  // a wrapped volume at offset 0, whose header is this block again
  EXPECT_EQ(probeHfs(plain.reader()), kHfsPlainSubtype);
  std::memcpy(mdb.data(), plain.bytes.data() + 1024, 512);
  mdb[0x7C] = 0;
  EXPECT_EQ(getwrapper(mdb), std::nullopt);
}

TEST(HfsProbe, AVolumeTooShortToHoldItsHeaderIsNone) {
  Image image;
  HfsPlus{}.writeInto(image);
  image.bytes.resize(1500);
  EXPECT_EQ(probeHfs(image.reader()), std::nullopt);
  HfsPlus hfsx{.signature = 0x4858, .version = 5};
  Image cut;
  hfsx.writeInto(cut);
  cut.bytes.resize(4096);  // the catalog's header node is beyond the end
  EXPECT_EQ(probeHfs(cut.reader()), std::nullopt);
}

// A FAT boot sector: 512-byte sectors, 1 reserved sector, 2 FATs of `fatSize` sectors, 512
// root entries (32 sectors), so that `clusters` clusters of one sector follow.
Image fatSector(uint32_t clusters, uint32_t fatSize = 100) {
  Image image;
  image.bytes[0] = 0xEB;
  image.bytes[2] = 0x90;
  image.le16(11, 512);
  image.bytes[13] = 1;
  image.le16(14, 1);
  image.bytes[16] = 2;
  image.le16(17, 512);
  image.le16(22, uint16_t(fatSize));
  const uint32_t total = 1 + 2 * fatSize + 32 + clusters;
  if (total <= 0xFFFF)
    image.le16(19, uint16_t(total));
  else
    image.le32(32, total);
  return image;
}

TEST(FatProbe, TheClusterCountDecidesTheFatWidth) {
  const struct {
    uint32_t clusters;
    int16_t subtype;
  } cases[] = {{1, 0}, {4084, 0}, {4085, 1}, {16000, 1}, {65524, 1}, {65525, 2}, {1000000, 2}};
  for (const auto& c : cases) EXPECT_EQ(probeMsdos(fatSector(c.clusters).reader()), c.subtype) << c.clusters;
  // FAT32 keeps the FAT size in its 32-bit field.
  Image fat32 = fatSector(100000, 0);
  fat32.le32(36, 800);
  fat32.le32(32, 1 + 1600 + 32 + 100000);
  EXPECT_EQ(probeMsdos(fat32.reader()), 2);
}

TEST(FatProbe, SectorsThatAreNoBootSectorAreRefused) {
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no jump", 0, {0x00}},
      {"short jump without nop", 2, {0x00}},
      {"sectors of 256 bytes", 11, {0x00, 0x01}},
      {"sectors of 4096 bytes", 11, {0x00, 0x10}},
      {"sectors of 768 bytes", 11, {0x00, 0x03}},
      {"no sectors per cluster", 13, {0}},
      {"three sectors per cluster", 13, {3}},
      {"more overhead than sectors", 19, {0x10, 0x00}},
  };
  for (const auto& c : cases) {
    Image image = fatSector(16000);
    std::copy(c.bytes.begin(), c.bytes.end(), image.bytes.begin() + long(c.at));
    EXPECT_EQ(probeMsdos(image.reader()), std::nullopt) << c.what;
  }
  Image jump = fatSector(16000);
  jump.bytes[0] = 0xE9;
  jump.bytes[2] = 0;
  EXPECT_EQ(probeMsdos(jump.reader()), 1) << "a near jump needs no nop";
  Image cut = fatSector(16000);
  cut.bytes.resize(1024);
  EXPECT_EQ(probeMsdos(cut.reader()), std::nullopt) << "the probe reads 2048 bytes";
}

// Image files from mkfs.vfat, probed as files; blkid says which FAT each is.
TEST(FatProbe, ImagesFromMkfsAgreeWithBlkid) {
  if (commandOutput("command -v mkfs.vfat").empty()) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
  ha::test::TempDir dir;
  const struct {
    const char* options;
    const char* kibibytes;
    int16_t subtype;
  } cases[] = {{"-F 12", "2048", 0}, {"-F 16", "32768", 1}, {"-F 32 -S 512 -s 1", "65536", 2}};
  for (const auto& c : cases) {
    const std::string image = (dir / (std::string("fat") + c.kibibytes)).string();
    ASSERT_EQ(std::system(("mkfs.vfat " + std::string(c.options) + " -C '" + image + "' " + c.kibibytes +
                           " >/dev/null 2>&1").c_str()),
              0)
        << c.options;
    const std::string version = commandOutput("blkid -p -o value -s VERSION '" + image + "'");
    int16_t subtype = -7;
    EXPECT_TRUE(is_msdos(image, &subtype)) << c.options;
    EXPECT_EQ(subtype, c.subtype) << c.options;
    EXPECT_EQ(version, std::string("FAT") + (subtype == 0 ? "12" : subtype == 1 ? "16" : "32") + "\n") << c.options;
    std::string type;
    EXPECT_TRUE(getfstype(image, &type, &subtype));
    EXPECT_EQ(type, "msdos");
    EXPECT_FALSE(is_hfs(image, &subtype));
    EXPECT_EQ(subtype, -1);
  }
  int16_t subtype = 0;
  EXPECT_FALSE(getfstype((dir / "missing").string(), nullptr, &subtype));
  EXPECT_EQ(subtype, -1);
}

// getblk reads whole blocks at 64-bit offsets: a sparse file with a block beyond 4 GiB.
TEST(BlockReads, BlocksBeyondFourGibibytesAreReadWhole) {
  ha::test::TempDir dir;
  const std::string file = (dir / "sparse").string();
  const uint64_t block = (uint64_t(5) << 30) / 512;
  {
    std::ofstream out(file, std::ios::binary);
    out.seekp(std::streamoff(block * 512));
    out << std::string(512, 'z');
  }
  ha::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<uint8_t, 512> buffer{};
  EXPECT_EQ(getblk(fd.get(), block, 512, buffer.data()), 512);
  EXPECT_EQ(buffer[511], 'z');
  EXPECT_EQ(getblk(fd.get(), block + 1, 512, buffer.data()), -1);
}

}  // namespace
