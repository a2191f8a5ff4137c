// labels: integration
// References through the wire on loop-mounted ext4, xfs and btrfs volumes name items, not
// paths: a file and a folder moved to another folder are found after the volume is
// remounted, in the same agent and after the agent restarts; and each link of a hard-linked
// file (also one of the same name in another folder) is named by the reference made from
// it, while the references compare equal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "file_command_calls.h"

namespace {

using ha::Value;
using ha::test::askAgent;
using ha::test::ProtocolClient;

struct DurableReferences : ha::test::FileCommandsOnVolume {
  void populate() override {
    ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("a/folder").c_str(), 0755), 0);
    std::ofstream(path("a/one.txt")) << "one";
    std::ofstream(path("a/report.txt")) << "report";
    ASSERT_EQ(::link(path("a/report.txt").c_str(), path("a/report-twin.txt").c_str()), 0);
    ASSERT_EQ(::link(path("a/report.txt").c_str(), path("b/report.txt").c_str()), 0);
  }
  // convertNSPath:toFSRef: (1118).
  Value reference(ProtocolClient& session, const std::string& name) {
    auto [set, code] = askAgent(session, 1118, Value(path(name)));
    EXPECT_EQ(code, 0) << name;
    const Value* ref = set.find("1");
    return ref ? *ref : Value();
  }
  // createNSPathFromFSRef: (1116): the path, or the code.
  std::string pathOf(ProtocolClient& session, const Value& ref) {
    auto [path, code] = askAgent(session, 1116, ref);
    return path.isString() ? path.stringValue() : "error " + std::to_string(code);
  }
  void restartAgent(ProtocolClient& again, const Value::Dictionary& tunables = {}) {
    ::unlink(agent.root.portFile().c_str());
    agent.process.reset();
    if (!tunables.empty()) agent.root.setTunables(tunables);
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(again, agent.port()));
  }
};

TEST_P(DurableReferences, MovedItemsAreFoundAfterARemountAndARestart) {
  const Value file = reference(client, "a/one.txt");
  const Value folder = reference(client, "a/folder");
  ASSERT_EQ(std::rename(path("a/one.txt").c_str(), path("b/one.txt").c_str()), 0);
  ASSERT_EQ(std::rename(path("a/folder").c_str(), path("b/folder").c_str()), 0);
  ASSERT_TRUE(volume->remount());
  EXPECT_EQ(pathOf(client, file), path("b/one.txt"));
  EXPECT_EQ(pathOf(client, folder), path("b/folder"));

  // A new agent knows nothing of this one: the references alone name the items. The
  // volume is remounted once more so that the kernel has forgotten them too.
  ProtocolClient again;
  ASSERT_NO_FATAL_FAILURE(restartAgent(again));
  ASSERT_TRUE(volume->remount());
  EXPECT_EQ(pathOf(again, file), path("b/one.txt"));
  EXPECT_EQ(pathOf(again, folder), path("b/folder"));
}

TEST_P(DurableReferences, EachLinkOfAHardLinkedFileIsNamedByItsOwnReference) {
  const Value report = reference(client, "a/report.txt");
  const Value twin = reference(client, "a/report-twin.txt");
  const Value namesake = reference(client, "b/report.txt");  // the same name in another folder
  // Whichever link was resolved last, each reference names its own.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(pathOf(client, twin), path("a/report-twin.txt"));
    EXPECT_EQ(pathOf(client, namesake), path("b/report.txt"));
    EXPECT_EQ(pathOf(client, report), path("a/report.txt"));
  }
  EXPECT_EQ(askAgent(client, 1134, args({report, twin})).first.intValue(), 0) << "one item";

  ASSERT_TRUE(volume->remount());
  ProtocolClient again;
  ASSERT_NO_FATAL_FAILURE(restartAgent(again));
  EXPECT_EQ(pathOf(again, twin), path("a/report-twin.txt"));
  EXPECT_EQ(pathOf(again, namesake), path("b/report.txt"));
  EXPECT_EQ(pathOf(again, report), path("a/report.txt"));
  EXPECT_EQ(pathOf(again, namesake), path("b/report.txt"));

  // Once its own link is gone, a reference names the item by the link that is left.
  ASSERT_EQ(::unlink(path("a/report.txt").c_str()), 0);
  EXPECT_EQ(pathOf(again, report), path("a/report-twin.txt"));
}

// A moved file that only a search of its volume could find lies beyond 200,000 entries (the
// search's bound): the search stops there and the reference answers -43, rather than reading
// on through the rest of the volume. The walk is the same on every file system: ext4 only.
TEST_P(DurableReferences, TheSearchOfAVolumeStopsAtItsBound) {
  if (std::string(GetParam()) != "ext4") GTEST_SKIP() << "one file system is enough";
  // Far more entries than the bound, in a folder the search reads before the file's: names
  // of four files (ext4 links an inode at most 65,000 times).
  ASSERT_EQ(::mkdir(path("many").c_str(), 0755), 0);
  constexpr int kEntries = 200'400;
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = path("many/" + std::to_string(i));
    if (i % 50'100 == 0) {
      std::ofstream(name) << i;
    } else {
      ASSERT_EQ(::link(path("many/" + std::to_string(i - i % 50'100)).c_str(), name.c_str()), 0) << i;
    }
  }
  ASSERT_EQ(::mkdir(path("deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("deep/er").c_str(), 0755), 0);
  const Value file = reference(client, "a/one.txt");
  ASSERT_EQ(std::rename(path("a/one.txt").c_str(), path("deep/er/one.txt").c_str()), 0);
  ProtocolClient again;
  ASSERT_NO_FATAL_FAILURE(restartAgent(again));
  ASSERT_TRUE(volume->remount());
  EXPECT_EQ(pathOf(again, file), "error -43");
}

// The search's bound is the one set (Reference_Search_Limit): set below the entries that lie
// before a moved file, the search stops short of it and the reference answers -43; left at
// its default, the same search finds the file.
TEST_P(DurableReferences, TheSearchOfAVolumeReadsNoFurtherThanTheBoundSet) {
  if (std::string(GetParam()) != "ext4") GTEST_SKIP() << "one file system is enough";
  // 200 entries in a folder the search reads before the file's.
  ASSERT_EQ(::mkdir(path("many").c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) std::ofstream(path("many/" + std::to_string(i))) << i;
  ASSERT_EQ(::mkdir(path("deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("deep/er").c_str(), 0755), 0);
  const Value file = reference(client, "a/one.txt");
  ASSERT_EQ(std::rename(path("a/one.txt").c_str(), path("deep/er/one.txt").c_str()), 0);
  const struct {
    int32_t bound;
    std::string answer;
  } cases[] = {{100, "error -43"}, {0, path("deep/er/one.txt")}};
  for (const auto& c : cases) {
    ProtocolClient again;
    ASSERT_NO_FATAL_FAILURE(restartAgent(again, {{"Reference_Search_Limit", Value(c.bound)}}));
    ASSERT_TRUE(volume->remount());
    EXPECT_EQ(pathOf(again, file), c.answer) << "bound " << c.bound;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DurableReferences, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
