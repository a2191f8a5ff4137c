// labels: unit
#include "frontend/random_block.h"

#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <vector>

namespace ha {
namespace {

// The words as the generator documents them, one lane at a time in plain code: eight
// xorshift128+ lanes seeded by splitmix64; lane k's value r gives the words r & (2^31 - 1)
// and r >> 33 at 16 k of each 128-byte step, little-endian.
std::vector<uint8_t> referenceWords(uint64_t seed, size_t steps) {
  auto splitmix = [&seed] {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  uint64_t first[8], second[8];
  for (int k = 0; k < 8; ++k) {
    first[k] = splitmix();
    second[k] = splitmix() | 1;
  }
  std::vector<uint8_t> out(steps * 128);
  for (size_t n = 0; n < steps; ++n) {
    for (int k = 0; k < 8; ++k) {
      uint64_t x = first[k];
      const uint64_t y = second[k];
      x ^= x << 23;
      second[k] = x ^ y ^ (x >> 17) ^ (y >> 26);
      first[k] = y;
      const uint64_t r = second[k] + y;
      const uint64_t words[2] = {htole64(r & 0x7FFFFFFF), htole64(r >> 33)};
      std::memcpy(out.data() + n * 128 + 16 * size_t(k), words, sizeof words);
    }
  }
  return out;
}

// Every instruction set this processor has, each by itself.
TEST(RandomBlockWords, MatchTheReferenceWhetherFilledAtOnceInPartsOrStreamed) {
  using Set = RandomBlockWords::Instructions;
  constexpr uint64_t kSeed = 0x1234567;
  const std::vector<uint8_t> expected = referenceWords(kSeed, 64);
  for (Set set : {Set::Plain, Set::Sse2, Set::Avx2, Set::Avx512}) {
    if (!RandomBlockWords::supports(set)) continue;
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(testing::Message() << "instructions " << int(set) << ", streaming " << streaming);
      alignas(64) static uint8_t whole[64 * 128];
      RandomBlockWords(kSeed, set).fill(whole, sizeof whole, streaming);
      EXPECT_EQ(std::memcmp(whole, expected.data(), sizeof whole), 0);
      // Parts in whole steps run on; one unaligned start changes nothing either.
      std::vector<uint8_t> parts(sizeof whole + 1);
      RandomBlockWords words(kSeed, set);
      words.fill(parts.data() + 1, 128, streaming);
      words.fill(parts.data() + 1 + 128, 40 * 128, streaming);
      words.fill(parts.data() + 1 + 41 * 128, 23 * 128, streaming);
      EXPECT_EQ(std::memcmp(parts.data() + 1, expected.data(), sizeof whole), 0);
    }
  }
}

TEST(RandomBlockWords, ATailGetsWholeWordsThenZeros) {
  const std::vector<uint8_t> expected = referenceWords(7, 2);
  std::vector<uint8_t> block(128 + 21, 0xFF);
  RandomBlockWords(7).fill(block.data(), block.size(), false);
  EXPECT_EQ(std::memcmp(block.data(), expected.data(), 128 + 16), 0);
  for (size_t i = 128 + 16; i < block.size(); ++i) EXPECT_EQ(block[i], 0) << i;
}

}  // namespace
}  // namespace ha
