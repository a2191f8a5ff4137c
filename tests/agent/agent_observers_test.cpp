// labels: integration
// Change observers over TCP against the agent binary, on loop-mounted ext4, xfs and btrfs
// volumes: the flags each change of a watched file or folder sets, deep observers through
// the change feed (as root) and through folder watches (the agent without CAP_SYS_ADMIN),
// the limit of 20, unmounting beneath observers, and the agent's descriptors and kernel
// watches after many adds and removals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_session_fixture.h"
#include "base/unique_fd.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"
#include "support/unmount.h"
#include "support/wait_until.h"

namespace {

using ha::FourCC;
using ha::Value;
using Clock = std::chrono::steady_clock;

bool fileSystemAvailable(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() > type.size() && line.substr(line.size() - type.size()) == type &&
        std::isspace(static_cast<unsigned char>(line[line.size() - type.size() - 1])))
      return true;
  return false;
}

// Whether a group reporting folder handles with names can mark the file system of `path`.
bool feedAvailable(const std::string& path) {
  ha::UniqueFd group(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME, O_RDONLY));
  return group && ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_ONDIR, AT_FDCWD,
                                  path.c_str()) == 0;
}

void write(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  ha::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), ssize_t(text.size()));
}

// The agent's descriptors, inotify watches and fanotify marks, from /proc.
struct KernelCounts {
  int descriptors = 0, inotifyWatches = 0, fanotifyMarks = 0;
  friend bool operator==(const KernelCounts&, const KernelCounts&) = default;
};
KernelCounts countsOf(pid_t pid) {
  KernelCounts k;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fdinfo")) {
    ++k.descriptors;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      k.inotifyWatches += line.rfind("inotify wd:", 0) == 0;
      k.fanotifyMarks += line.rfind("fanotify ", 0) == 0 && line.rfind("fanotify flags:", 0) != 0;
    }
  }
  return k;
}
// What each of the agent's descriptors is open on, for a failure to show which ones differ.
std::string descriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    targets.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
  std::sort(targets.begin(), targets.end());
  std::string text;
  for (const auto& t : targets) text += "\n  " + t;
  return text;
}
std::ostream& operator<<(std::ostream& o, const KernelCounts& k) {
  return o << k.descriptors << " descriptors, " << k.inotifyWatches << " inotify watches, " << k.fanotifyMarks
           << " fanotify marks";
}

// The agent, logged in, and the requests these tests make of it.
struct ObserverSession {
  ha::test::RunningAgent agent;
  ha::test::ProtocolClient client;

  bool start() { return agent.start() && ha::test::logIn(client, agent.port()); }
  pid_t pid() const { return agent.process->pid(); }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) {
    auto reply = client.call(ha::test::agentRequest(FourCC(code), std::move(arguments)));
    EXPECT_TRUE(reply) << code;
    if (!reply) return {Value(), -1};
    return {reply->value ? *reply->value : Value(), reply->header.errCode};
  }
  Value call(uint32_t code, Value arguments) {
    auto [value, error] = ask(code, std::move(arguments));
    EXPECT_EQ(error, 0) << code;
    return value;
  }
  Value add(const std::string& p, bool deep = false) {
    return call(1185, Value::dictionary({{"0", Value(p)}, {"1", Value::boolean(deep)}}));
  }
  uint32_t test(const Value& id) { return uint32_t(call(1186, id).unsignedLongLongValue()); }
  uint32_t clear(const Value& id) { return uint32_t(call(1187, id).unsignedLongLongValue()); }
  void remove(const Value& id) { call(1188, id); }

  // The flags once all of `want` are set (waiting for the agent's passes).
  uint32_t flagsOnceSet(const Value& id, uint32_t want) {
    EXPECT_TRUE(ha::test::waitUntil([&] { return (test(id) & want) == want; }, 30)) << "flags " << want;
    return test(id);
  }
  // The same, after one more whole pass, so that a flag set too many would show. A pass is
  // seen through `sentinel`, a file of the same session's pool watched by its own observer:
  // a write to it made after the flags were seen is taken by a pass that also takes all that
  // came before it, and a second write, made once the first was seen, only by a later pass,
  // which begins after that pass has handed every observer its part.
  uint32_t flagsOnceAndAfterAPass(const Value& id, uint32_t want, const std::string& sentinel) {
    flagsOnceSet(id, want);
    const Value watch = add(sentinel);
    for (int turn = 0; turn < 2; ++turn) {
      clear(watch);
      write(sentinel, "x", O_WRONLY | O_APPEND);
      EXPECT_TRUE(ha::test::waitUntil([&] { return (test(watch) & 0x02) != 0; }, 30)) << "the sentinel's write " << turn;
    }
    remove(watch);
    return test(id);
  }
  // Waits for 0x02; the time it was first seen.
  Clock::time_point waitForWrite(const Value& id) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!(test(id) & 0x02) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(test(id) & 0x02);
    return Clock::now();
  }
};

struct ObserversOverTheWire : ::testing::TestWithParam<std::string> {
  std::optional<ha::test::LoopVolume> volume;
  ObserverSession session;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    if (!fileSystemAvailable(GetParam())) GTEST_SKIP() << GetParam() << " is not in /proc/filesystems";
    volume.emplace(GetParam());
    ASSERT_TRUE(volume->ready());
  }
  void startAgent() { ASSERT_TRUE(session.start()) << session.agent.log(); }
  std::string path(const std::string& name) const { return (*volume / name).string(); }
};

struct ItemCase {
  const char* name;
  bool folder;
  std::function<void(const std::string& item)> change;
  uint32_t expected;
};

TEST_P(ObserversOverTheWire, EachChangeOfAWatchedItemSetsItsFlags) {
  startAgent();
  // A change of no interest is followed by one that sets 0x08 (the item's mode): the row
  // waits for that one, so "nothing else" is seen, not assumed.
  const auto thenChmod = [](std::function<void(const std::string&)> f) {
    return [f](const std::string& item) {
      f(item);
      ASSERT_EQ(::chmod(item.c_str(), 0700), 0);
    };
  };
  int heldOpen = -1;
  const std::string sentinel = path("sentinel");
  write(sentinel, "");
  const std::vector<ItemCase> cases = {
      {"write", false, [](const std::string& f) { write(f, "xy", O_WRONLY); }, 0x02},
      {"append", false, [](const std::string& f) { write(f, "more", O_WRONLY | O_APPEND); }, 0x06},
      {"chmod", false, [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); }, 0x08},
      {"hard link", false, [](const std::string& f) { ASSERT_EQ(::link(f.c_str(), (f + ".2").c_str()), 0); }, 0x10},
      {"rename", false, [](const std::string& f) { ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0); }, 0x20},
      {"delete", false, [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }, 0x01},
      {"delete while open", false,
       [&](const std::string& f) {
         heldOpen = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::unlink(f.c_str()), 0);
       },
       0x01},
      {"new file in folder", true, [](const std::string& d) { write(d + "/new", "x"); }, 0x02},
      {"new subfolder", true, [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0); }, 0x12},
      {"child's content", true, thenChmod([](const std::string& d) { write(d + "/child", "more", O_WRONLY); }), 0x08},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = path("item" + std::to_string(n++));
    if (c.folder) {
      ASSERT_EQ(::mkdir(item.c_str(), 0755), 0);
      write(item + "/child", "content");
    } else {
      write(item, "content");
    }
    const Value id = session.add(item);
    ASSERT_TRUE(id.isString());
    c.change(item);  // at once: the watch is in place when the add answers
    EXPECT_EQ(session.flagsOnceAndAfterAPass(id, c.expected, sentinel), c.expected);
    session.remove(id);
  }
  if (heldOpen >= 0) ::close(heldOpen);
}

TEST_P(ObserversOverTheWire, UnmountingSetsRevokeAndIsNotHeldUp) {
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
  write(path("file"), "content");
  startAgent();
  const Value file = session.add(path("file"));
  const Value tree = session.add(path("tree"), true);
  ASSERT_TRUE(file.isString() && tree.isString());
  ASSERT_EQ(ha::test::unmountWhenFree(volume->mountPoint()), 0) << "the observers hold the volume: " << std::strerror(errno);
  EXPECT_EQ(session.flagsOnceSet(file, 0x40) & 0x40, 0x40u);
  EXPECT_EQ(session.flagsOnceSet(tree, 0x40) & 0x40, 0x40u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ObserversOverTheWire, ::testing::Values("ext4", "xfs", "btrfs"));

// Deep observers on ext4 and on a btrfs subvolume, through the feed and through folder
// watches (the agent without CAP_SYS_ADMIN).
struct DeepCase {
  std::string fsType;
  bool subvolume;
  bool withFeed;
};
std::ostream& operator<<(std::ostream& o, const DeepCase& c) {
  return o << c.fsType << (c.subvolume ? " subvolume" : "") << (c.withFeed ? " with the feed" : " without it");
}
std::string deepCaseName(const ::testing::TestParamInfo<DeepCase>& info) {
  return info.param.fsType + (info.param.subvolume ? "Subvolume" : "") + (info.param.withFeed ? "Feed" : "FolderWatches");
}

struct DeepObservers : ::testing::TestWithParam<DeepCase> {
  std::optional<ha::test::LoopVolume> volume;
  ObserverSession session;
  std::filesystem::path root;  // the folder the test works in
  std::string subvolumeMount;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    const DeepCase& c = GetParam();
    if (!fileSystemAvailable(c.fsType)) GTEST_SKIP() << c.fsType << " is not in /proc/filesystems";
    volume.emplace(c.fsType);
    ASSERT_TRUE(volume->ready());
    root = volume->mountPoint();
    if (c.subvolume) {
      ASSERT_EQ(std::system(("btrfs -q subvolume create " + (*volume / "sub").string() + " >/dev/null").c_str()), 0);
      subvolumeMount = (volume->mountPoint().parent_path() / "subvolume").string();
      std::filesystem::create_directory(subvolumeMount);
      const std::string mount = "mount -o subvol=sub \"$(findmnt -nv -o SOURCE " + volume->mountPoint().string() +
                                ")\" " + subvolumeMount;
      ASSERT_EQ(std::system(mount.c_str()), 0);
      root = subvolumeMount;
    }
    // The feed marks a btrfs volume through its top-level subvolume: the probe does too.
    if (c.withFeed && !feedAvailable(volume->mountPoint().string()))
      GTEST_SKIP() << "no fanotify group with folder handles and names can mark this file system "
                      "(kernel before 5.9, or no CAP_SYS_ADMIN)";
    if (!c.withFeed) session.agent.launcher = {"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"};
    ASSERT_TRUE(session.start()) << session.agent.log();
  }
  void TearDown() override {
    if (!subvolumeMount.empty()) std::system(("umount " + subvolumeMount + " 2>/dev/null").c_str());
  }
};

TEST_P(DeepObservers, AChangeTwoFoldersDownIsSeenAndOneAfterAClearWaitsForTheHoldOff) {
  std::filesystem::create_directories(root / "tree/a/b");
  const Value id = session.call(11852, Value((root / "tree").string()));
  ASSERT_TRUE(id.isString());
  // The feed marks the whole file system; without it, no mark is placed.
  EXPECT_EQ(countsOf(session.pid()).fanotifyMarks > 0, GetParam().withFeed);
  write((root / "tree/a/b/new").string(), "x");
  const auto first = session.waitForWrite(id);
  EXPECT_EQ(session.clear(id) & 0x02, 0x02u);

  // At once, well inside the hold-off.
  std::filesystem::create_directory(root / "tree/a/b/later");
  const auto second = session.waitForWrite(id);
  // Recorded no sooner than 5 s after the first change (which came at most one pass, about
  // 0.6 s, before it was seen), and not dropped.
  EXPECT_GE(second - first, std::chrono::milliseconds(4300));
}

TEST_P(DeepObservers, AFolderMadeAfterTheAddIsWatchedToo) {
  std::filesystem::create_directories(root / "tree");
  const Value id = session.call(11852, Value((root / "tree").string()));
  std::filesystem::create_directories(root / "tree/new/deeper");
  session.waitForWrite(id);
  session.clear(id);
  // A file in the new folders: seen, once the hold-off of the first change is over.
  write((root / "tree/new/deeper/file").string(), "x");
  session.waitForWrite(id);
}

INSTANTIATE_TEST_SUITE_P(Deep, DeepObservers,
                         ::testing::Values(DeepCase{"ext4", false, true}, DeepCase{"ext4", false, false},
                                           DeepCase{"btrfs", true, true}, DeepCase{"btrfs", true, false}),
                         deepCaseName);

struct ObserverLimits : ::testing::Test {
  std::optional<ha::test::LoopVolume> volume;
  ObserverSession session;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    volume.emplace("ext4");
    ASSERT_TRUE(volume->ready());
    std::filesystem::create_directories(*volume / "tree/a");
    ASSERT_TRUE(session.start()) << session.agent.log();
  }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) { return session.ask(code, std::move(arguments)); }
};

TEST_F(ObserverLimits, TheTwentyFirstAddIsNilUntilOneIsRemoved) {
  std::vector<Value> ids;
  for (int i = 0; i < 20; ++i) {
    auto [id, code] = ask(11851, Value((*volume / "tree").string()));
    ASSERT_TRUE(id.isString()) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(ask(11852, Value((*volume / "tree").string())), std::make_pair(Value(), 0));
  ask(1188, ids.front());
  EXPECT_TRUE(ask(11851, Value((*volume / "tree").string())).first.isString());
  // An unknown identifier tests 0; an unwatchable path has an identifier and reads 0.
  EXPECT_EQ(ask(1186, Value("no such observer")).first.unsignedLongLongValue(), 0u);
  ask(1189, Value());
  auto [missing, code] = ask(11851, Value((*volume / "missing").string()));
  EXPECT_TRUE(missing.isString());
  EXPECT_EQ(ask(1186, missing).first.unsignedLongLongValue(), 0u);
}

TEST_F(ObserverLimits, AThousandAddsAndRemovalsLeaveNothingBehind) {
  const pid_t pid = session.pid();
  ASSERT_GT(pid, 0);
  const Value tree((*volume / "tree").string());
  const auto cycle = [&](uint32_t addCode) {
    auto [id, code] = ask(addCode, tree);
    ASSERT_TRUE(id.isString());
    ask(1188, id);
  };
  cycle(11852);  // the pool's watch set is made once and kept
  const auto quiet = [&] {
    ha::test::waitUntil([&] { return countsOf(pid).fanotifyMarks == 0; }, 10);
    return countsOf(pid);
  };
  const KernelCounts baseline = quiet();
  const std::string openBefore = descriptorTargets(pid);
  for (int i = 0; i < 1000; ++i) cycle(i % 2 ? 11851 : 11852);
  // The agent's other work (a status file being written) may hold a descriptor for a moment,
  // at either count: a leak of these cycles would be hundreds, so "no more than before" holds.
  const auto settled = [&](const KernelCounts& k) {
    return k.descriptors <= baseline.descriptors && k.inotifyWatches == baseline.inotifyWatches &&
           k.fanotifyMarks == baseline.fanotifyMarks;
  };
  KernelCounts after;
  ha::test::waitUntil([&] { return settled(after = countsOf(pid)); }, 20);
  EXPECT_TRUE(settled(after)) << after << " after the cycles, " << baseline << " before\nbefore:" << openBefore
                              << "\nafter:" << descriptorTargets(pid);
}

}  // namespace
