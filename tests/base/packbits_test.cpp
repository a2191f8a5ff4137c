// labels: unit parser
#include "base/packbits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks PackBits run-length coding against fixed encodings, random round trips and sources that
// end too soon. The helpers pack and unpack carry the checks common to these tests: the packer
// must consume its whole input, and the plain and bounded unpackers must agree on output and on
// where they stop reading. Both codec directions advance the caller's source and destination
// pointers, and the lengths written are measured from those.
Bytes pack(const Bytes& in) {
  Bytes out(GU_PackBitsBound(in.size()));
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  GU_PackBits(&src, &dst, int16_t(in.size()));
  EXPECT_EQ(src, in.data() + in.size());
  out.resize(size_t(dst - out.data()));
  return out;
}

// Unpacks with both forms; they must agree with each other.
Bytes unpack(const Bytes& packed, size_t n) {
  Bytes out(n), bounded(n);
  const uint8_t* src = packed.data();
  uint8_t* dst = out.data();
  GU_UnpackBits(&src, &dst, int16_t(n));
  EXPECT_EQ(dst, out.data() + n);
  const uint8_t* bsrc = packed.data();
  uint8_t* bdst = bounded.data();
  EXPECT_TRUE(GU_UnpackBitsBounded(&bsrc, packed.size(), &bdst, n));
  EXPECT_EQ(bsrc, src);
  EXPECT_EQ(bounded, out);
  return out;
}

Bytes repeated(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PackBits, KnownEncodings) {
  struct Case {
    const char* what;
    Bytes plain, packed;
  };
  // A header byte from 0 to 127 is followed by that many plus one literal bytes. Read as signed, a
  // negative header h repeats the next byte 1 - h times: 0xFE is -2, so three copies, and 0x81 is
  // -127, so 128, the longest run one packet holds.
  const Case cases[] = {
      {"published example",
       cat({{0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0x22}, repeated(10, 0xAA)}),
       {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA}},
      {"a pair stays literal", {0x41, 0x41, 0x42}, {0x02, 0x41, 0x41, 0x42}},
      {"five equal bytes", repeated(5, 0x41), {0xFC, 0x41}},
      {"run of 128", repeated(128, 7), {0x81, 7}},
      {"run of 129: the last byte starts a literal", cat({repeated(129, 7), {9}}), {0x81, 7, 0x01, 7, 9}},
      {"run of 130: the remaining pair repeats", repeated(130, 7), {0x81, 7, 0xFF, 7}},
      {"run of 131", repeated(131, 7), {0x81, 7, 0xFE, 7}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack(c.plain), c.packed) << c.what;
    EXPECT_EQ(unpack(c.packed, c.plain.size()), c.plain) << c.what;
  }
  // Literals longer than 128 bytes split into packets of 128.
  Bytes ramp(300);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
  const Bytes packed = pack(ramp);
  // 300 bytes split into 128, 128 and 44, each with one header byte. The headers sit at 0, 129 and
  // 258, and the last is 44 - 1 = 43.
  ASSERT_EQ(packed.size(), 303u);
  EXPECT_EQ(packed[0], 127);
  EXPECT_EQ(packed[129], 127);
  EXPECT_EQ(packed[258], 43);
}

TEST(PackBits, RandomRoundTrips) {
  std::mt19937 rng(1904);
  for (int round = 0; round < 1000; ++round) {
    Bytes plain;
    // At most 1999, well within the int16_t that the helpers cast lengths to.
    const size_t n = rng() % 2000;
    while (plain.size() < n) {  // runs of every length, over a small alphabet
      // One draw in four makes a run of up to 300, long enough to need several packets.
      const size_t run = (rng() % 4 == 0) ? 1 + rng() % 300 : 1;
      plain.insert(plain.end(), std::min(run, n - plain.size()), uint8_t(rng() % 4));
    }
    const Bytes packed = pack(plain);
    ASSERT_LE(packed.size(), GU_PackBitsBound(plain.size()));
    ASSERT_EQ(unpack(packed, plain.size()), plain) << "round " << round;
  }
}

TEST(PackBits, UnpackerStopsInsideAPacketAndSkipsMinus128) {
  // A skipped 0x80, four literals, then 0xFB, which is -5 and stands for six copies of 9. Asking
  // for 2 stops inside the literals; asking for 7 takes three of the six copies.
  const Bytes packed = {0x80, 0x03, 1, 2, 3, 4, 0xFB, 9};
  EXPECT_EQ(unpack(packed, 2), (Bytes{1, 2}));
  EXPECT_EQ(unpack(packed, 7), (Bytes{1, 2, 3, 4, 9, 9, 9}));
}

TEST(PackBits, BoundedUnpackerRefusesShortSources) {
  const std::pair<const char*, Bytes> cases[] = {
      {"nothing at all", {}},
      {"literal cut short", {0x05, 1, 2, 3}},
      {"repeat without its byte", {0xFE}},
      {"only skip bytes", {0x80, 0x80}},
      {"too few packets", {0xFE, 1}},
  };
  for (const auto& [what, packed] : cases) {
    // Four bytes are asked for; the last case, for example, yields only three.
    Bytes out(4);
    const uint8_t* src = packed.data();
    uint8_t* dst = out.data();
    EXPECT_FALSE(GU_UnpackBitsBounded(&src, packed.size(), &dst, out.size())) << what;
    // A refusal leaves both of the caller's pointers where they were.
    EXPECT_EQ(src, packed.data()) << what;
    EXPECT_EQ(dst, out.data()) << what;
  }
}

}  // namespace
