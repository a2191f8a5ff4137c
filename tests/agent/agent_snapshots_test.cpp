// labels: integration
// Snapshots of a btrfs volume (13100–13105) over TCP against the agent binary: support,
// the lifecycle of one snapshot with its frozen content, refused names, and the tracker
// destroying what a session left mounted — after the last session, and after a crash at
// the next start. Skips where the kernel has no btrfs.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/support_folder.h"
#include "base/errors.h"
#include "file_command_calls.h"
#include "item_reads.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/snapshots.h"

namespace {

using ha::Value;
using namespace ha::test;
namespace fs = std::filesystem;

bool kernelHasBtrfs() {
  std::ifstream in("/proc/filesystems");
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("\tbtrfs\n") != std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isMountPoint(const std::string& path) {
  struct stat here {}, parent {};
  return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

struct Snapshots : ::testing::Test {
  std::optional<LoopVolume> volume;
  TempDir mounts;
  RunningAgent agent;
  ProtocolClient client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    if (!kernelHasBtrfs()) GTEST_SKIP() << "no btrfs in /proc/filesystems";
    volume.emplace("btrfs");
    ASSERT_TRUE(volume->ready());
    std::ofstream(path("a")) << "one";
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  }
  std::string root() const { return volume->mountPoint().string(); }
  std::string path(const std::string& name) const { return (*volume / name).string(); }
  std::string mountFolder(const std::string& name) {
    const std::string at = (mounts.path() / name).string();
    fs::create_directory(at);
    return at;
  }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) { return askAgent(client, code, std::move(arguments)); }
  static Value args(std::initializer_list<Value> values) { return argumentSet(values); }
  std::vector<std::string> snapshotsOnDisk() {
    auto names = ha::macfs::LinuxStore().snapshotNames(root());
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }
  std::pair<bool, int32_t> yesNo(uint32_t code, Value arguments) {
    auto [v, c] = ask(code, std::move(arguments));
    return {v.boolValue(), c};
  }
};

TEST_F(Snapshots, OneSnapshotFromCreationToDestructionKeepsItsContentFrozen) {
  EXPECT_EQ(yesNo(13100, Value(root())), std::make_pair(true, 0));
  ASSERT_EQ(yesNo(13102, args({Value(root()), Value("s1"), Value(int64_t(0))})), std::make_pair(true, 0));
  auto [list, listCode] = ask(13101, Value(root()));
  EXPECT_EQ(listCode, 0);
  EXPECT_EQ(list, Value(Value::Array{Value("s1")}));
  // The snapshot folder is the agent's own: clients do not see it.
  auto entries = ha::macfs::LinuxStore().folderEntries(root());
  ASSERT_TRUE(entries);
  EXPECT_EQ(std::count(entries->begin(), entries->end(), ha::macfs::kSnapshotFolderName), 0);

  std::ofstream(path("a"), std::ios::trunc) << "two";
  const std::string at = mountFolder("s1");
  ASSERT_EQ(yesNo(13104, args({Value(root()), Value("s1"), Value(at), Value(int64_t(0))})), std::make_pair(true, 0));
  EXPECT_EQ(readFile(at + "/a"), "one");
  EXPECT_NE(::open((at + "/new").c_str(), O_CREAT | O_WRONLY, 0644), 0) << "read-only";
  EXPECT_EQ(errno, EROFS);

  EXPECT_EQ(yesNo(13105, args({Value(root()), Value("s1"), Value(at)})), std::make_pair(true, 0));
  EXPECT_FALSE(fs::exists(at));
  EXPECT_TRUE(snapshotsOnDisk().empty());
}

TEST_F(Snapshots, RefusalsAndAFolderNeverMountedThatHoldsAFile) {
  for (const char* name : {"../x", "a/b"})
    EXPECT_EQ(yesNo(13102, args({Value(root()), Value(name), Value(int64_t(0))})), std::make_pair(false, 22)) << name;
  LoopVolume ext4("ext4");
  ASSERT_TRUE(ext4.ready());
  EXPECT_EQ(yesNo(13100, Value(ext4.mountPoint().string())), std::make_pair(false, 45));
  EXPECT_EQ(yesNo(13102, args({Value(ext4.mountPoint().string()), Value("s"), Value(int64_t(0))})),
            std::make_pair(false, 45));

  ASSERT_TRUE(yesNo(13102, args({Value(root()), Value("s2"), Value(int64_t(0))})).first);
  const std::string kept = mountFolder("kept");
  std::ofstream(kept + "/file") << "mine";
  EXPECT_EQ(yesNo(13105, args({Value(root()), Value("s2"), Value(kept)})), std::make_pair(true, 0));
  EXPECT_EQ(readFile(kept + "/file"), "mine");
  EXPECT_TRUE(snapshotsOnDisk().empty());
}

// Unmount-and-destroy names a snapshot and a mount point: a mount there that is not that
// snapshot of that volume (another file system, or another snapshot) stays mounted with
// every byte and flag, its folder stays, and the answer is NO with 16.
TEST_F(Snapshots, AMountThatIsNotTheNamedSnapshotStaysMounted) {
  LoopVolume other("ext4");
  ASSERT_TRUE(other.ready());
  std::ofstream(other / "data") << "not a snapshot";
  std::ofstream(other / "locked") << "locked";
  ASSERT_EQ(std::system(("chattr +i '" + (other / "locked").string() + "'").c_str()), 0);
  const std::string bound = mountFolder("bound");
  ASSERT_EQ(::mount(other.mountPoint().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  ASSERT_TRUE(yesNo(13102, args({Value(root()), Value("s3"), Value(int64_t(0))})).first);
  ASSERT_TRUE(yesNo(13102, args({Value(root()), Value("s4"), Value(int64_t(0))})).first);
  const std::string s4 = mountFolder("s4");
  ASSERT_TRUE(yesNo(13104, args({Value(root()), Value("s4"), Value(s4), Value(int64_t(0))})).first);
  const auto before = treeState(other.mountPoint().string());

  EXPECT_EQ(yesNo(13105, args({Value(root()), Value("s3"), Value(bound)})), std::make_pair(false, 16));
  EXPECT_TRUE(isMountPoint(bound));
  EXPECT_EQ(treeState(bound), before);
  EXPECT_EQ(yesNo(13105, args({Value(root()), Value("s3"), Value(s4)})), std::make_pair(false, 16));
  EXPECT_TRUE(isMountPoint(s4));
  auto kept = snapshotsOnDisk();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"s3", "s4"}));

  EXPECT_EQ(yesNo(13105, args({Value(root()), Value("s4"), Value(s4)})), std::make_pair(true, 0));
  EXPECT_FALSE(fs::exists(s4));
  ::umount2(bound.c_str(), MNT_DETACH);
  std::system(("chattr -i '" + (other / "locked").string() + "'").c_str());
}

TEST_F(Snapshots, ATrackedMountedSnapshotGoesAfterTheLastSessionAndAfterACrashAtTheNextStart) {
  const std::string at = mountFolder("tracked");
  ASSERT_TRUE(yesNo(13102, args({Value(root()), Value("t1"), Value(int64_t(1))})).first);
  ASSERT_TRUE(yesNo(13104, args({Value(root()), Value("t1"), Value(at), Value(int64_t(1))})).first);
  ASSERT_TRUE(isMountPoint(at));
  // The session ends with the client's logout; the agent's next housekeeping pass (every
  // 15 s) finds no session and destroys what it left.
  client.call(agentRequest(ha::FourCC("LOGO")));
  client.close();
  EXPECT_TRUE(waitUntil([&] { return snapshotsOnDisk().empty() && !fs::exists(at); }, 60))
      << agent.log();
  EXPECT_NE(agent.log().find("Deleting residual snapshot: t1 from " + root()), std::string::npos);

  // A crash leaves the record in the store; the next start destroys the snapshot.
  ProtocolClient again;
  ASSERT_TRUE(logIn(again, agent.port()));
  ASSERT_TRUE(askAgent(again, 13102, args({Value(root()), Value("t2"), Value(int64_t(1))})).first.boolValue());
  const std::string store = agent.root.supportFolder() + "/" + ha::kSnapshotStoreFileName;
  EXPECT_NE(readFile(store).find("<string>t2</string>"), std::string::npos);
  ::kill(agent.root.lastAgentPid(), SIGKILL);
  ASSERT_TRUE(agent.process->waitForExit(20));
  ASSERT_EQ(snapshotsOnDisk(), std::vector<std::string>{"t2"});
  fs::remove(agent.root.portFile());  // the killed run's
  ASSERT_TRUE(agent.start()) << agent.log();
  EXPECT_TRUE(waitUntil([&] { return snapshotsOnDisk().empty(); }, 30)) << agent.log();
}

}  // namespace
