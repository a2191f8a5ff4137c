// labels: integration
// Resource forks through the wire on loop-mounted ext4, xfs and btrfs volumes: every open of
// an item's resource fork, by path or by reference and from any session, reads and writes
// one image, stored when the last open closes; a fork never grows past 16 MiB, however
// large a size or offset a client asks for, without the agent's memory growing; the images
// of all open forks together stay within the agent's budget for them (set small here through
// the public tunables); and a write the agent acknowledged survives its SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "support/process_memory.h"
#include "support/wait_until.h"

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


struct ResourceForkSharing : ha::test::FileCommandsOnVolume {
  void populate() override { std::ofstream(path("file")) << "data"; }

  Value reference(const std::string& name) const {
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
  Value openByReference(ProtocolClient& session, const std::string& name = "file") {
    auto [number, code] = askAgent(session, 1140, args({reference(name), ha::test::forkNameArgument(u"RESOURCE_FORK"), intOf(3)}));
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
  const long before = ha::test::processMemoryKiB(pid);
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
  EXPECT_LT(ha::test::processMemoryKiB(pid) - before, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResourceForkBounds, ::testing::Values("ext4", "xfs", "btrfs"));

// An agent whose images may take 48 MiB, beside an xfs volume of 150 empty files.
struct ResourceForkBudget : ResourceForkSharing {
  static constexpr int kBudgetMiB = 48;
  static constexpr int kItems = 150;
  void populate() override {
    for (int i = 0; i < kItems; ++i) std::ofstream(path("item" + std::to_string(i))).close();
  }
  void prepare() override {
    agent.beforeLaunch = [this] { agent.root.setTunables({{"Resource_Fork_Budget_MB", Value(int32_t(kBudgetMiB))}}); };
  }
  // Writes 16 MiB at the start of the fork, sent LZ4-compressed (a few KiB on the wire, so
  // that 150 of them stay cheap).
  int32_t writeSixteenMiB(const Value& fork) {
    ha::test::ProtocolRequest r = ha::test::agentRequest(
        ha::FourCC(1146u), args({fork, longLong(0), shortInt(1), longLong(16 * kMiB), Value(Bytes(size_t(16 * kMiB), 0x6B))}));
    r.dataFormat = ha::kFormatPropertyListLZ4;
    auto reply = client.call(r);
    EXPECT_TRUE(reply);
    return reply ? reply->header.errCode : -1;
  }
};

// One session opens 150 items' resource forks and writes 16 MiB to each: the writes that
// would take the images past the budget are refused with -108 and hold nothing, the agent's
// memory files never hold more than the budget, and closing the forks gives it back.
TEST_P(ResourceForkBudget, OneSessionsImagesStayWithinTheAgentsBudget) {
  const pid_t pid = agent.root.lastAgentPid();
  std::vector<Value> forks;
  int written = 0, refused = 0;
  long mostKiB = 0;
  for (int i = 0; i < kItems; ++i) {
    forks.push_back(openByReference(client, "item" + std::to_string(i)));
    const int32_t code = writeSixteenMiB(forks.back());
    if (code == 0) ++written;
    if (code == ha::kMemFullErr) ++refused;
    EXPECT_TRUE(code == 0 || code == ha::kMemFullErr) << "item " << i << ": " << code;
    mostKiB = std::max(mostKiB, ha::test::memoryFilesKiB(pid));
  }
  std::printf("%d forks written, %d refused; the agent's memory files held at most %ld MiB\n", written, refused,
              mostKiB / 1024);
  EXPECT_EQ(written, kBudgetMiB / 16);
  EXPECT_EQ(refused, kItems - kBudgetMiB / 16);
  EXPECT_LE(mostKiB, long(kBudgetMiB) * 1024);
  // A refused write left its fork empty.
  EXPECT_EQ(ask(1180, forks.back()), std::make_pair(Value::integer(0, NumType::LongLong), 0));
  // Through a descriptor opened by path, a size or a write past the budget is refused alike.
  auto [fd, opened] = ask(13212, args({Value(path("item" + std::to_string(kItems - 2))), Value("rsrc"), intOf(3)}));
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(ask(13220, args({fd, longLong(16 * kMiB)})).second, ha::kMemFullErr);
  EXPECT_EQ(ask(13218, args({fd, longLong(0), shortInt(1), longLong(kMiB), Value(Bytes(size_t(kMiB), 0x6B))})).second,
            ha::kMemFullErr);
  EXPECT_EQ(ask(13219, fd).second, 0);

  for (const auto& fork : forks) EXPECT_EQ(ask(1148, fork).second, 0);
  EXPECT_EQ(ha::test::memoryFilesKiB(pid), 0);
  const Value again = openByReference(client, "item" + std::to_string(kItems - 1));
  EXPECT_EQ(writeSixteenMiB(again), 0) << "closed forks gave their share of the budget back";
  EXPECT_EQ(ask(1148, again).second, 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResourceForkBudget, ::testing::Values("xfs"));

// The fork as the volume's store holds it (attribute or overflow store), read apart from the
// agent; "(none)" when it has none.
std::string storedForkValue(const std::string& path) {
  auto value = ha::macfs::LinuxStore().resourceForkValue(ha::macfs::Item::atPath(path), ha::macfs::LinkMode::Link);
  if (!value || !*value) return "(none)";
  return std::string((*value)->begin(), (*value)->end());
}

struct ResourceForkDurability : ResourceForkSharing {
  // The agent killed and started again on the same root, and the client logged in again.
  void killAndRestart() {
    ASSERT_EQ(::kill(agent.process->pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.process->waitForExit(ha::test::kAgentExitWait));
    ::unlink(agent.root.portFile().c_str());
    ASSERT_TRUE(agent.start()) << agent.log();
    client.close();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }
};

// The agent's threads that work for a session or store forks: once nothing is due, only the
// session's own thread (a thread the session started carries its name until it names itself).
size_t sessionAndStoreThreads(pid_t pid, std::string* names) {
  size_t n = 0;
  names->clear();
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    *names += name + ", ";
    n += name.starts_with("session ") || name == "fork stores";
  }
  return n;
}

// A write the agent acknowledged, with the fork still open, reaches the volume's store within
// the agent's store delay (waited for here without a deadline of that size: a loaded machine
// may take longer); SIGKILL then loses nothing: after a restart the fork reads the bytes.
// A small fork lives in the attribute, a large one in the overflow store. The thread that
// stored it does not stay once nothing more is due.
TEST_P(ResourceForkDurability, AnAcknowledgedWriteSurvivesAKilledAgent) {
  for (const size_t size : {size_t(100), size_t(kMiB)}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + (i * 7 + size) % 26);
    const Value fork = openByReference(client);
    ASSERT_EQ(ask(1146, args({fork, longLong(0), shortInt(1), longLong(int64_t(size)), Value(Bytes(bytes.begin(), bytes.end()))}))
                  .second,
              0);
    const auto acknowledged = std::chrono::steady_clock::now();
    ASSERT_TRUE(ha::test::waitUntil([&] { return storedForkValue(path("file")) == bytes; }, 30))
        << "the open fork's write never reached the store";
    std::printf("%zu bytes stored %.0f ms after the write was acknowledged\n", size,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - acknowledged).count());
    std::string names;
    EXPECT_TRUE(ha::test::waitUntil([&] { return sessionAndStoreThreads(agent.process->pid(), &names) == 1; }, 30))
        << names;
    ASSERT_NO_FATAL_FAILURE(killAndRestart());
    const Value reopened = openByReference(client);
    auto [read, code] = ask(1143, args({reopened, longLong(0), shortInt(1), Value::integer(int32_t(size), NumType::Long)}));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(text(read) == bytes) << "read back " << text(read).size() << " bytes";
    EXPECT_EQ(ask(1148, reopened).second, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResourceForkDurability, ::testing::Values("ext4"));

}  // namespace
