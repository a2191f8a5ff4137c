// labels: integration
// A tree copied by the agent (1175) from an ext4 to an xfs image aggregates (1207 with
// "calcHash") to the same count, size and content hash on both sides, over TCP, logged in.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_command_calls.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

// Byte i is seed + 7i + i/4096, modulo 256. The 7i part repeats every 256 bytes, so the last term
// is what makes neighbouring 4096-byte blocks differ: with seed 9, byte 0 is 9 and byte 4096 is
// 10. Size 0 leaves an empty file.
void writeBytes(const fs::path& path, size_t size, uint8_t seed) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(char(uint8_t(seed + i * 7 + i / 4096)));
}

struct CopiedTreeHashes : ha::test::FileCommandsOnExt4 {
  // Empty until prepare() fills it; the test body dereferences it unchecked.
  std::optional<ha::test::LoopVolume> xfs;
  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
    const fs::path top = path("tree");
    fs::create_directories(top / "sub" / "deeper");
    fs::create_directory(top / "hollow");
    writeBytes(top / "0empty", 0, 0);
    writeBytes(top / "forks", 3000, 1);
    const std::string rsrc(300, '\xA5');
    ASSERT_EQ(::setxattr((top / "forks").c_str(), "user.com.apple.ResourceFork", rsrc.data(), rsrc.size(), 0), 0);
    // 17 bytes past 1 MiB, so the file ends in a partial block.
    writeBytes(top / "sub" / "large", (1 << 20) + 17, 9);
    writeBytes(top / "sub" / "deeper" / "small", 10, 3);
    fs::create_symlink("../forks", top / "sub" / "link");
    // The target does not exist, so this link can only be handled as a link, not followed.
    fs::create_symlink("nowhere", top / "dangling");
  }

  // The finished aggregation of `name` in `folder`: its reply.
  Value aggregate(const std::string& folder, const std::string& name) {
    Value names = Value::array();
    names.push(Value(name));
    auto [number, code] = ask(1207, args({Value(folder), names, Value(Value::Dictionary{{"calcHash", Value::boolean(true)}})}));
    EXPECT_EQ(code, 0);
    Value reply;
    // A reply without "stat" counts as unfinished. The last reply polled is the one returned, even
    // when the wait runs out, which fails the test but does not stop it.
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          reply = ask(1195, args({number, Value::dictionary()})).first;
          const Value* status = reply.find("stat");
          return status && status->intValue() != 1;
        },
        60));
    ask(1196, number);
    return reply;
  }
};

TEST_F(CopiedTreeHashes, SourceAndCopyAggregateAlike) {
  auto [copied, code] =
      ask(1175, args({Value(path("tree")), Value(xfs->mountPoint().string()), Value("copy"), Value::dictionary()}));
  ASSERT_EQ(code, 0) << copied.describe();
  const Value source = aggregate(path(""), "tree");
  // The top folder is named "copy" here and "tree" in the source, so equal hashes also need that
  // name left out.
  const Value copy = aggregate(xfs->mountPoint().string(), "copy");
  ASSERT_EQ(source.find("stat")->intValue(), 10) << source.describe();
  for (const char* key : {"count", "size", "hashValue"}) {
    // Stops before a missing key would be dereferenced below.
    ASSERT_TRUE(source.find(key) && copy.find(key)) << key << source.describe() << copy.describe();
    EXPECT_TRUE(*source.find(key) == *copy.find(key)) << key << source.describe() << copy.describe();
  }
  // Four folders with "tree" itself, four files and two links; the attribute on "forks" is no item
  // of its own.
  EXPECT_EQ(source.find("count")->longLongValue(), 10);
  EXPECT_EQ(source.find("hashValue")->dataValue().size(), 20u);
}

}  // namespace
