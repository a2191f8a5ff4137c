// labels: unit parser
#include "base/general_codec.h"

#include "python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include "support/largest_allocation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

namespace fs = std::filesystem;
using ha::Bytes;


namespace {

constexpr size_t kCap = 64 << 20;

// The fixed seed gives the same bytes on each run. Only the low eight bits of each generator
// output are kept, and such noise offers zlib and LZ4 nothing to shorten, which is what drives the
// codec to its stored form.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Compressible counterpart of the random bytes, built from five repeated words with a fixed seed.
// The loop may overshoot by part of a word, so the final resize cuts the result to exactly n
// bytes.
Bytes text(size_t n) {
  const std::string words[] = {"catalog ", "fork ", "volume ", "alias ", "tag "};
  Bytes b;
  std::mt19937 rng(7);
  while (b.size() < n) {
    const std::string& w = words[rng() % 5];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

std::string magicOf(const Bytes& block) { return std::string(block.begin(), block.begin() + 4); }

// The length sits little-endian in bytes 4 to 7, after the magic: 10 27 00 00 reads as 10000. Each
// byte is widened to unsigned before the shift, since a promoted signed int could not hold a high
// byte moved up by 24 bits.
uint32_t declaredLength(const Bytes& block) {
  return uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 | uint32_t(block[7]) << 24;
}

// Rewrites the header alone and leaves the payload as it was, so the two can be made to disagree.
// For 9999 (0x270F) the bytes become 0F 27 00 00.
void setDeclaredLength(Bytes& block, uint32_t n) {
  for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(n >> (8 * i));
}

// A threshold of 0 switches the stored fallback off, so tests that need a real zlib or LZ4 block
// pass it. The format must be 1 or 2: others yield nothing to dereference.
VLBGeneralCodec codec(int32_t format, double threshold = 0.95, int32_t level = -1) {
  VLBGeneralCodec c = *VLBGeneralCodec::initWithCompressionFormat(format);
  c.setReductionThreshold(threshold);
  c.setCompressionLevel(level);
  return c;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// Python script reads it.
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Five inputs through five codecs leave 25 block and data pairs in one folder. The script is then
// run on that folder, and the test expects it to return some output.
TEST(GeneralCodec, PythonDecodesOurBlocks) {
  ha::test::TempDir dir;
  const std::pair<const char*, Bytes> inputs[] = {{"empty", {}},
                                                  {"one", {0x41}},
                                                  {"text", text(200000)},
                                                  {"random", randomBytes(65536, 1)},
                                                  {"zeros", Bytes(300000)}};
  // The first three use threshold 0 and keep their compressed form even for random or empty input.
  // The last two keep the default 0.95, so those same inputs come out as stored blocks.
  const std::pair<const char*, VLBGeneralCodec> codecs[] = {{"zlib", codec(1, 0)},
                                                            {"zlib9", codec(1, 0, 9)},
                                                            {"lz4", codec(2, 0)},
                                                            {"zlib-fallback", codec(1)},
                                                            {"lz4-fallback", codec(2)}};
  for (const auto& [inName, input] : inputs) {
    for (const auto& [codecName, c] : codecs) {
      const std::optional<Bytes> block = c.compressData(input);
      ASSERT_TRUE(block) << inName << " " << codecName;
      const std::string name = std::string(inName) + "-" + codecName;
      writeFile(dir.path() / (name + ".block"), *block);
      writeFile(dir.path() / (name + ".data"), input);
    }
  }
  EXPECT_FALSE(ha::test::runOracle("codec_oracle.py", {"check", dir.path().string()}).empty());
}

TEST(GeneralCodec, WeDecodePythonBlocksWhateverOurOwnFormat) {
  ha::test::TempDir dir;
  ASSERT_FALSE(ha::test::runOracle("codec_oracle.py", {"make", dir.path().string()}).empty());
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".block") continue;
    const Bytes block = readFile(entry.path());
    const Bytes data = readFile(fs::path(entry.path()).replace_extension(".data"));
    // Each block goes through a zlib codec and an LZ4 codec. Both must return the same data, so
    // the kind of a block has to be taken from the block and not from the codec's own format.
    for (int32_t format : {1, 2}) {
      const std::optional<Bytes> out = codec(format).deCompressData(block, kCap);
      ASSERT_TRUE(out) << entry.path().filename();
      EXPECT_TRUE(*out == data) << entry.path().filename();
    }
    ++checked;
  }
  // Without this count an empty folder would pass, because the loop body would never run.
  EXPECT_EQ(checked, 25);
}

TEST(GeneralCodec, StoredFallbackFollowsTheThreshold) {
  const Bytes random = randomBytes(65536, 2);
  const Bytes words = text(65536);
  struct Case {
    int32_t format;
    double threshold;
    const Bytes* input;
    const char* magic;
  };
  // At 0.95 the random input is stored whichever format is asked for, while the words keep the
  // chosen format. At 0 the random input keeps it too.
  const Case cases[] = {
      {1, 0.95, &random, "Swar"}, {2, 0.95, &random, "Swar"}, {1, 0.95, &words, "HSlz"},
      {2, 0.95, &words, "HS4l"},  {1, 0, &random, "HSlz"},    {2, 0, &random, "HS4l"},  // even when larger than input
  };
  for (const Case& c : cases) {
    const std::optional<Bytes> block = codec(c.format, c.threshold).compressData(*c.input);
    ASSERT_TRUE(block);
    EXPECT_EQ(magicOf(*block), c.magic) << c.format << " " << c.threshold;
    EXPECT_EQ(declaredLength(*block), c.input->size());
    // A stored block is the 8-byte header followed by the input unchanged: 65536 bytes become
    // 65544.
    if (std::string(c.magic) == "Swar") {
      EXPECT_EQ(block->size(), c.input->size() + 8);
    }
    // Both cases with threshold 0 use random input, so the compressed block must come out larger
    // than the stored one would have been, which shows that the fallback was really off.
    if (c.threshold == 0) {
      EXPECT_GT(block->size(), c.input->size() + 8);
    }
    EXPECT_TRUE(codec(1).deCompressData(*block, kCap) == *c.input);
  }
}

// The general call stores empty input as a bare header, whereas the self-contained calls keep
// their own format whatever the codec was set to: a zlib codec still writes an LZ4 block here.
TEST(GeneralCodec, EmptyInputInEveryFormat) {
  const Bytes empty;
  struct Case {
    std::optional<Bytes> block;
    const char* magic;
  };
  const Case cases[] = {
      {codec(1).compressData(empty), "Swar"},
      {codec(2).compressData(empty), "Swar"},
      {codec(1).compressZLibSelfContainedData(empty), "HSlz"},
      {codec(1).compressLZ4SelfContainedData(empty), "HS4l"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.block);
    EXPECT_EQ(magicOf(*c.block), c.magic);
    EXPECT_EQ(declaredLength(*c.block), 0u);
    // A cap of 0 still admits a declared length of 0. Success with no bytes must stay distinct
    // from refusal, so the optional is checked before its contents.
    const std::optional<Bytes> out = codec(2).deCompressData(*c.block, 0);
    ASSERT_TRUE(out) << c.magic;
    EXPECT_TRUE(out->empty());
  }
  EXPECT_EQ(codec(1).compressData(empty)->size(), 8u);
}

TEST(GeneralCodec, HostileDeclaredLengthIsRefusedWithoutAllocating) {
  const Bytes input = text(4096);
  for (int32_t format : {1, 2}) {
    for (const char* magic : {"HSlz", "HS4l", "Swar"}) {
      Bytes block = *codec(format, 0).compressData(input);
      // The magic is swapped without touching the payload, which sends each block kind through the
      // length check. The payload need not match, as the refusal has to come before it is decoded.
      std::copy(magic, magic + 4, block.begin());
      setDeclaredLength(block, 0xFFFFFFFF);
      // Reset after the block is built, so that only allocations made by the decode count.
      gLargestAllocation = 0;
      EXPECT_FALSE(codec(format).deCompressData(block, kCap)) << magic;
      EXPECT_LT(gLargestAllocation.load(), size_t(1) << 20) << magic;
    }
  }
  // The cap itself is inclusive.
  const Bytes block = *codec(1, 0).compressData(input);
  // For 4096 bytes of input, a cap of 4096 passes and 4095 fails.
  EXPECT_TRUE(codec(1).deCompressData(block, input.size()));
  EXPECT_FALSE(codec(1).deCompressData(block, input.size() - 1));
}

// A declared length within the caller's cap commits no more than the payload can produce:
// beyond zlib's 1032:1 or LZ4's 255:1 the block is refused at once, and a zlib block that
// lies within that ratio grows its output only as far as it really decodes.
TEST(GeneralCodec, OutputIsBoundedByWhatThePayloadCanProduce) {
  // The cap lies above the 384 MiB declared below, so it cannot be the reason for the refusal. At
  // 1032:1 that length would need about 390,000 bytes of payload, and these blocks hold only a
  // few.
  constexpr size_t kLargeCap = size_t(512) << 20;
  constexpr uint32_t k384MiB = 384u << 20;
  for (int32_t format : {1, 2}) {
    Bytes tiny = *codec(format, 0).compressData(Bytes{'h', 'i'});
    setDeclaredLength(tiny, k384MiB);
    gLargestAllocation = 0;
    EXPECT_FALSE(codec(format).deCompressData(tiny, kLargeCap)) << magicOf(tiny) << " of " << tiny.size() << " bytes";
    EXPECT_LT(gLargestAllocation.load(), size_t(1) << 20) << magicOf(tiny);
  }

  const Bytes noise = randomBytes(64 << 10, 3);
  Bytes lying = *codec(1, 0).compressData(noise);
  // A factor of 1000 stays just inside 1032:1, so the ratio check lets the block through. The
  // stream then ends after 65536 bytes, far short of the roughly 65 million declared, and the
  // output must not have been reserved up front.
  setDeclaredLength(lying, uint32_t(lying.size() * 1000));
  gLargestAllocation = 0;
  EXPECT_FALSE(codec(1).deCompressData(lying, kLargeCap));
  EXPECT_LT(gLargestAllocation.load(), size_t(2) << 20) << "declared " << declaredLength(lying);

  // What compresses best still decodes whole.
  const Bytes zeros(size_t(16) << 20, 0);
  // Zeros at level 9 come close to the best ratio a format can reach, so a limit set too tight
  // would refuse these valid blocks.
  for (int32_t format : {1, 2}) {
    const Bytes block = *codec(format, 0, 9).compressData(zeros);
    EXPECT_EQ(codec(format).deCompressData(block, kLargeCap), zeros) << magicOf(block) << " " << block.size();
  }
}

TEST(GeneralCodec, MalformedBlocksDecodeToNothing) {
  const Bytes input = text(10000);
  const Bytes zlib = *codec(1, 0).compressData(input);
  const Bytes lz4 = *codec(2, 0).compressData(input);
  // A hundred random bytes do not shrink enough for the default threshold. The assertion below
  // makes sure the stored case in the table really tests a stored block.
  const Bytes stored = *codec(1).compressData(randomBytes(100, 3));
  ASSERT_EQ(magicOf(stored), "Swar");

  // This helper and the two after it take the block by value, so the shared blocks stay intact for
  // the other cases.
  auto withLength = [](Bytes b, uint32_t n) {
    setDeclaredLength(b, n);
    return b;
  };
  auto cut = [](Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  auto extended = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  Bytes otherMagic = zlib;
  otherMagic[0] = 'h';

  // The input is 10000 bytes, so 9999 and 10001 miss the true length by one on either side.
  const std::pair<const char*, Bytes> cases[] = {
      {"seven bytes", Bytes(zlib.begin(), zlib.begin() + 7)},
      {"unknown magic", otherMagic},
      {"zlib declares less than it holds", withLength(zlib, 9999)},
      {"zlib stream ends short of the declared length", withLength(zlib, 10001)},
      {"zlib stream cut off", cut(zlib, 5)},
      {"lz4 declares less than it holds", withLength(lz4, 9999)},
      {"lz4 declares more than it holds", withLength(lz4, 10001)},
      {"lz4 block with a trailing byte", extended(lz4)},
      {"lz4 block cut off", cut(lz4, 1)},
      {"stored block shorter than declared", cut(stored, 1)},
      {"header only", Bytes(zlib.begin(), zlib.begin() + 8)},
  };
  for (const auto& [what, block] : cases) {
    EXPECT_FALSE(codec(1).deCompressData(block, kCap)) << what;
  }
  // The codec stays usable after failures.
  EXPECT_TRUE(codec(1).deCompressData(zlib, kCap) == input);
}

// Unlike the general decoder, which follows the magic, each of these accepts a single kind. A
// default codec, whose format is zlib, can still decode LZ4 through the matching method.
TEST(GeneralCodec, SingleFormatDecodersRefuseOtherKinds) {
  const Bytes input = text(1000);
  const Bytes zlib = *codec(1, 0).compressData(input);
  const Bytes lz4 = *codec(2, 0).compressData(input);
  const VLBGeneralCodec c;
  EXPECT_TRUE(c.deCompressZLibSelfContainedData(zlib, kCap) == input);
  EXPECT_TRUE(c.deCompressLZ4SelfContainedData(lz4, kCap) == input);
  EXPECT_FALSE(c.deCompressZLibSelfContainedData(lz4, kCap));
  EXPECT_FALSE(c.deCompressLZ4SelfContainedData(zlib, kCap));
}

TEST(GeneralCodec, ConstructionAndSettings) {
  for (int32_t bad : {0, 3, -1}) EXPECT_FALSE(VLBGeneralCodec::initWithCompressionFormat(bad));
  const VLBGeneralCodec plain;
  EXPECT_EQ(plain.format(), VLBGeneralCodec::kZLib);
  EXPECT_EQ(plain.compressionLevel(), -1);
  EXPECT_EQ(plain.reductionThreshold(), 0.95);

  // A level deflate rejects fails the zlib formats; a copy keeps every field.
  VLBGeneralCodec broken = codec(1, 0.5, 42);
  EXPECT_FALSE(broken.compressData(text(100)));
  const VLBGeneralCodec copy = broken;
  EXPECT_EQ(copy.compressionLevel(), 42);
  EXPECT_EQ(copy.reductionThreshold(), 0.5);
  // The copy was taken before this change and keeps 42. A valid level is enough to make the same
  // object work again.
  broken.setCompressionLevel(1);
  EXPECT_TRUE(broken.compressData(text(100)));
}

}  // namespace
