// labels: integration
// Resource forks through the wire on loop-mounted ext4, xfs and btrfs volumes: every open of
// an item's resource fork, by path or by reference and from any session, reads and writes
// one image, stored when the last open closes; and a fork never grows past 16 MiB, however
// large a size or offset a client asks for, without the agent's memory growing.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>

#include "base/errors.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;
using ha::test::askAgent;
using ha::test::ProtocolClient;

constexpr int64_t kMiB = int64_t(1) << 20;

Value longLong(int64_t v) { return Value::integer(v, NumType::LongLong); }
Value shortInt(int v) { return Value::integer(int16_t(v), NumType::Short); }
Value intOf(int v) { return Value::integer(v, NumType::Int); }

// The stored fork as the volume holds it, read apart from the agent.
std::string storedFork(const std::string& path) {
  std::string value(64 << 10, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), "user.com.apple.ResourceFork", value.data(), value.size());
  return n < 0 ? std::string("(none)") : value.substr(0, size_t(n));
}

// The agent's resident memory in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct ResourceForkSharing : ha::test::FileCommandsOnVolume {
  void populate() override { std::ofstream(path("file")) << "data"; }

  Value reference(const std::string& name) {
    auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  bool logInAnother(ProtocolClient& other) { return ha::test::logIn(other, agent.port()); }

  // A descriptor of the resource fork opened by path (13212) in `session`.
  Value openByPath(ProtocolClient& session, int access) {
    auto [fd, code] = askAgent(session, 13212, args({Value(path("file")), Value("rsrc"), intOf(access)}));
    EXPECT_EQ(code, 0);
    return fd;
  }
  // A fork number of the resource fork opened by reference (1140) in `session`.
  Value openByReference(ProtocolClient& session) {
    auto [number, code] = askAgent(session, 1140, args({reference("file"), ha::test::forkNameArgument(u"RESOURCE_FORK"), intOf(3)}));
    EXPECT_EQ(code, 0);
    return shortInt(number.intValue());
  }
  static std::string text(const Value& v) { return v.isData() ? std::string(v.dataValue().begin(), v.dataValue().end()) : ""; }
};

TEST_P(ResourceForkSharing, OpensByPathAndByReferenceFromThreeSessionsShareOneFork) {
  ProtocolClient second, third;
  ASSERT_TRUE(logInAnother(second));
  ASSERT_TRUE(logInAnother(third));
  const Value byPath = openByPath(client, 3);
  const Value byReference = openByReference(second);
  auto [a, codeA] = ask(13218, args({byPath, longLong(0), shortInt(1), longLong(5), Value(ha::test::dataOf("AAAAA").dataValue())}));
  EXPECT_EQ(codeA, 0) << a.describe();
  auto [b, codeB] = askAgent(second, 1146, args({byReference, longLong(100), shortInt(1), longLong(5),
                                                 Value(ha::test::dataOf("BBBBB").dataValue())}));
  EXPECT_EQ(codeB, 0) << b.describe();

  std::string expected = "AAAAA" + std::string(95, '\0') + "BBBBB";
  // A third session sees both writes while both opens hold the fork, by path and by reference.
  const Value reader = openByPath(third, 1);
  auto [seen, readCode] = askAgent(third, 13216, args({reader, longLong(0), shortInt(1), Value::integer(200, NumType::Long)}));
  EXPECT_EQ(readCode, 0);
  EXPECT_EQ(text(seen), expected);
  const Value readerByReference = openByReference(third);
  auto [seenByReference, code] = askAgent(third, 1143, args({readerByReference, longLong(0), shortInt(1),
                                                              Value::integer(200, NumType::Long)}));
  EXPECT_EQ(code, ha::kEOFErr);
  EXPECT_EQ(text(seenByReference), expected);

  // Stored once the last open has closed: both writes are there.
  EXPECT_EQ(ask(13219, byPath).second, 0);
  EXPECT_EQ(askAgent(second, 1148, byReference).second, 0);
  EXPECT_EQ(askAgent(third, 13219, reader).second, 0);
  EXPECT_EQ(askAgent(third, 1148, readerByReference).second, 0);
  EXPECT_EQ(storedFork(path("file")), expected);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResourceForkSharing, ::testing::Values("ext4", "xfs", "btrfs"));

struct ResourceForkBounds : ResourceForkSharing {};

TEST_P(ResourceForkBounds, SizesAndWritesPastSixteenMiBAreRefusedWithoutMemory) {
  const Value number = openByReference(client);
  const Value fd = openByPath(client, 3);
  const pid_t pid = agent.root.lastAgentPid();
  const long before = residentKiB(pid);
  ASSERT_GT(before, 0);
  const Bytes five(5, 'x');
  const struct {
    const char* what;
    uint32_t code;
    Value arguments;
    int32_t expected;
  } rows[] = {
      {"size 1 GiB by reference", 1147, args({number, longLong(1024 * kMiB), shortInt(1)}), ha::kDiskFullErr},
      {"size 2^46 by reference", 1147, args({number, longLong(int64_t(1) << 46), shortInt(1)}), ha::kDiskFullErr},
      {"write at 2^46 by reference", 1146, args({number, longLong(int64_t(1) << 46), shortInt(1), longLong(5), Value(five)}),
       ha::kDiskFullErr},
      {"write ending past 16 MiB by reference", 1146, args({number, longLong(16 * kMiB - 2), shortInt(1), longLong(5), Value(five)}),
       ha::kDiskFullErr},
      {"size 1 GiB by path", 13220, args({fd, longLong(1024 * kMiB)}), ha::kDiskFullErr},
      {"size 2^46 by path", 13220, args({fd, longLong(int64_t(1) << 46)}), ha::kDiskFullErr},
      {"write at 2^46 by path", 13218, args({fd, longLong(int64_t(1) << 46), shortInt(1), longLong(5), Value(five)}),
       ha::kDiskFullErr},
      {"size 16 MiB by reference", 1147, args({number, longLong(16 * kMiB), shortInt(1)}), 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ask(row.code, row.arguments).second, row.expected) << row.what;
  }
  EXPECT_EQ(ask(1180, number).first.longLongValue(), 16 * kMiB);
  EXPECT_EQ(ask(1147, args({number, longLong(10), shortInt(1)})).second, 0);
  // The session goes on, and the agent's memory stayed where it was.
  EXPECT_EQ(ask(1148, number).second, 0);
  EXPECT_EQ(ask(13219, fd).second, 0);
  EXPECT_LT(residentKiB(pid) - before, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResourceForkBounds, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
