// labels: unit
// The content hash's pieces: the order of names, the folder step and the chunk chain, with
// digests worked out by Python's hashlib, so the bytes a peer computes are pinned here.
#include "filemanager/tasks/content_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ha::Bytes;
using ha::tasks::ContentHashChain;
using ha::tasks::folderContentHash;
using ha::tasks::sortNamesForContentHash;

std::string hexOf(const std::optional<Bytes>& bytes) {
  if (!bytes) return "none";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : *bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

Bytes seedOneToTwenty() {
  Bytes seed;
  for (uint8_t i = 1; i <= 20; ++i) seed.push_back(i);
  return seed;
}

TEST(ContentHash, NamesSortByUtf16CodeUnits) {
  const std::string tilde = "\xEF\xBD\x9E", face = "\xF0\x9F\x98\x80";  // U+FF5E, U+1F600
  struct Case {
    std::vector<std::string> names, sorted;
  } cases[] = {
      {{tilde, face}, {face, tilde}},  // UTF-8 bytes would put the tilde first
      {{"b", "a", "B"}, {"B", "a", "b"}},
      {{"ab", "a", ""}, {"", "a", "ab"}},
      {{"\xC3\xA9", "z", "\xEE\x80\x80"}, {"z", "\xC3\xA9", "\xEE\x80\x80"}},  // é, z, U+E000
      {{"\xEE\x80\x80", face}, {face, "\xEE\x80\x80"}},  // a surrogate pair sorts below U+E000
  };
  for (auto& c : cases) {
    ASSERT_TRUE(sortNamesForContentHash(c.names));
    EXPECT_EQ(c.names, c.sorted);
  }
  std::vector<std::string> odd = {"b", "bad\xFF", "a"};
  EXPECT_FALSE(sortNamesForContentHash(odd));
  EXPECT_EQ(odd, (std::vector<std::string>{"b", "bad\xFF", "a"})) << "left as they were";
}

TEST(ContentHash, AFolderHashesItsSeedOrZerosAndItsJoinedNames) {
  EXPECT_EQ(hexOf(folderContentHash(std::nullopt, {})), "fa4da58427e14760f9c588c0a8ce159617b66743");
  Bytes longSeed = seedOneToTwenty();
  longSeed.push_back(0xEE);  // only the first 20 bytes seed
  EXPECT_EQ(hexOf(folderContentHash(longSeed, {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E"})),
            "d8dc5bb3a1d52628738200f6c9f13f44197e2190");
}

TEST(ContentHash, ChunksChainBehindTheDigestBeforeThem) {
  const std::string text = "abcdefghij";
  const Bytes bytes(text.begin(), text.end());
  const std::string want = "6dc88561ef002e74e11fa4e535fa7154f33b08e8";  // zeros, then abcd, efgh, ij

  ContentHashChain whole(std::nullopt, 4);
  whole.hashBytes(bytes);
  EXPECT_EQ(hexOf(whole.result()), want);

  // The same through the reused buffer, each chunk read into it; a stale tail of the
  // buffer from the chunk before must not be hashed.
  ContentHashChain chunked(std::nullopt, 4);
  for (size_t at = 0; at < bytes.size(); at += 4) {
    const size_t n = std::min<size_t>(4, bytes.size() - at);
    std::copy_n(bytes.begin() + ptrdiff_t(at), n, chunked.chunk().begin());
    chunked.hashChunk(n);
  }
  EXPECT_EQ(hexOf(chunked.result()), want);

  ContentHashChain nothing(seedOneToTwenty());
  EXPECT_EQ(hexOf(nothing.result()), "none") << "no chunk, no hash, whatever the seed";
  EXPECT_EQ(nothing.chunkSize(), 524288u);

  ContentHashChain seeded(folderContentHash(std::nullopt, {}), 4);
  seeded.hashBytes(bytes);
  EXPECT_EQ(hexOf(seeded.result()), "64d145c5a61f80a694a28e22e21f6e7bc603bba2") << "the seed starts the chain";
}

}  // namespace
