// labels: integration slow
// A local user racing the plain copy and the restart's clean-up of copies cut short, over TCP
// against the agent binary on a loop-mounted ext4 volume. The user (nobody) owns the folder
// the copy is made in and swaps names there for a link to a folder of root's (0750, files
// 0644, a default ACL); nothing of root's folder may change, appear or disappear (its
// snapshot, attributes and ACLs included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_command_calls.h"
#include "support/as_nobody.h"
#include "support/folder_read_gate.h"
#include "support/swap_race.h"
#include "support/tree_snapshot.h"
#include "support/wait_until.h"
#include "task_probes.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

constexpr uint32_t kCopyPath = 1031, kLock = 1052, kCopyKeepingLock = 1058, kMoveKeepingLock = 1059, kBeginSave = 1204;
constexpr size_t kPieceSize = 131072;
constexpr int kCopyRuns = 300;
constexpr int kLockRuns = 200;
constexpr int kCopiedFiles = 20;  // each copy's: enough to keep its temporary there a while

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `step` as nobody in a child; whether it returned true.
bool asNobody(const std::function<bool()>& step) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(ha::test::becomeNobody() && step() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct CopyRaces : ::testing::Test {
  std::optional<ha::test::LoopVolume> volume;
  ha::test::RunningAgent agent;
  std::optional<ha::test::ProtocolClient> client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    volume.emplace("ext4");
    ASSERT_TRUE(volume->ready());
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0711), 0);
    // Root's folder: 0750, its files 0644 with an ACL, a default ACL for what is made in it.
    ASSERT_EQ(::mkdir(path("root").c_str(), 0750), 0);
    std::vector<std::string> names{".bashrc", ".HS000.c"};
    for (int i = 0; i < kCopiedFiles; ++i) names.push_back("f" + std::to_string(i));
    for (const std::string& name : names) {
      std::ofstream(path("root/" + name)) << "root's " << name;
      ASSERT_EQ(::chmod(path("root/" + name).c_str(), 0644), 0);
      ASSERT_TRUE(run("setfacl -m u:daemon:r '" + path("root/" + name) + "'"));
    }
    ASSERT_TRUE(run("setfacl -d -m u:daemon:rx '" + path("root") + "'"));
    // The source: files of the same names, each with an attribute for the copy to carry.
    ASSERT_EQ(::mkdir(path("source").c_str(), 0755), 0);
    for (int i = 0; i < kCopiedFiles; ++i) {
      const std::string name = path("source/f" + std::to_string(i));
      std::ofstream(name) << "copied";
      ASSERT_EQ(::setxattr(name.c_str(), "user.note", "x", 1, 0), 0);
    }
    // The user's folder.
    ASSERT_EQ(::mkdir(path("user").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("user").c_str(), ha::test::kNobody, ha::test::kNobody), 0);
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_NO_FATAL_FAILURE(logIn());
  }
  std::string path(const std::string& name) const { return (*volume / name).string(); }
  void logIn() {
    client.emplace();
    ASSERT_TRUE(ha::test::logIn(*client, agent.port())) << agent.log();
  }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) {
    return ha::test::askAgent(*client, code, std::move(arguments));
  }
  // A fresh folder of the user's, `name` in theirs.
  void makeUsersFolder(const std::string& name) {
    std::error_code ec;
    fs::remove_all(path("user/" + name), ec);
    ASSERT_TRUE(asNobody([&] { return ::mkdir(path("user/" + name).c_str(), 0755) == 0; }));
  }
  // The agent killed, and started again on the same root, as its supervisor would.
  void killAndRestart() {
    ASSERT_EQ(::kill(agent.process->pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.process->waitForExit(ha::test::kAgentExitWait));
    client.reset();
    ::unlink(agent.root.portFile().c_str());
  }
  void start() {
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_NO_FATAL_FAILURE(logIn());
  }
};

// 1031 into the user's folder while the user swaps the hidden temporary the copy is made
// under with a link to root's folder: the copy's metadata (attributes, the agent's private
// attributes) goes to the temporary only, and root's files keep theirs and their ACLs.
TEST_F(CopyRaces, APlainCopyNeverCarriesMetadataThroughATemporarySwappedForALink) {
  auto root = ha::test::snapshotTree(path("root"));
  const auto source = ha::test::snapshotTree(path("source"));
  uint64_t swaps = 0;
  int racedRuns = 0, changedRuns = 0;
  std::string firstChange;
  for (int run = 0; run < kCopyRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(makeUsersFolder("d"));
    ASSERT_TRUE(asNobody([&] { return ::symlink(path("root").c_str(), path("user/d/L").c_str()) == 0; }));
    uint64_t swapped = 0;
    {
      ha::test::SwapRace race(path("user/d/.HS000.c"), path("user/d/L"), ha::test::kNobody,
                              ha::test::SwapRace::Names::ComeAndGo);
      ASSERT_TRUE(race.started());
      (void)ask(kCopyPath, ha::test::argumentSet({Value(path("source")), Value(path("user/d/c"))}));
      swapped = race.stop();
      ASSERT_EQ(race.childError(), 0);
    }
    swaps += swapped;
    racedRuns += swapped > 0;
    auto after = ha::test::snapshotTree(path("root"));
    if (std::string changed = ha::test::describeDifferences(root, after); !changed.empty()) {
      if (!changedRuns++) firstChange = "run " + std::to_string(run) + ": " + changed;
      root = std::move(after);
    }
    ASSERT_EQ(ha::test::describeDifferences(source, ha::test::snapshotTree(path("source"))), "");
  }
  std::printf("the user swapped %llu times, in %d of %d runs\n", static_cast<unsigned long long>(swaps), racedRuns,
              kCopyRuns);
  EXPECT_EQ(changedRuns, 0) << "root's folder changed in " << changedRuns << " runs; the first, " << firstChange;
  EXPECT_GT(swaps, 0u);
}

// 1058 and 1059 into the user's folder while the user swaps that folder for a link to root's
// folder, which holds a file of the same name: a locked file's copy or the moved item is
// locked where it was made, a flag of the user's folder (lifted for the copy) goes back on
// that folder, and nothing of root's is locked, flagged or otherwise changed.
struct ReachedItemCase {
  const char* what;
  uint32_t code;
  bool fresh;          // a new source for every run (a move takes it away)
  bool locked;         // the source is locked
  bool flaggedFolder;  // the user's folder carries a flag (no-dump)
};

// The user sets no-dump on their own folder, as its owner may.
bool flagNoDump(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return set;
}

TEST_F(CopyRaces, ACopyOrMoveChangesOnlyTheItemItMadeAndTheFolderItPrepared) {
  const ReachedItemCase cases[] = {{"copy (1058) of a locked file", kCopyKeepingLock, false, true, false},
                                   {"move (1059) of a locked file", kMoveKeepingLock, true, true, false},
                                   {"copy (1058) into a flagged folder", kCopyKeepingLock, false, false, true}};
  int n = 0;
  for (const ReachedItemCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = ha::test::snapshotTree(path("root"));
    uint64_t swaps = 0;
    int changedRuns = 0, madeRuns = 0;
    std::string firstChange;
    const std::string tag = "r" + std::to_string(n++) + "-";
    for (int run = 0; run < kLockRuns; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const std::string source =
          path(c.fresh ? "source/" + tag + std::to_string(run) : "source/" + std::string(c.locked ? "f0" : "f1"));
      if (c.fresh) std::ofstream(source) << "moved";
      if (c.locked && (c.fresh || run == 0)) {
        ASSERT_EQ(ask(kLock, Value(source)).second, 0);
      }
      // Each run in a folder of its own: a locked copy is not removed again.
      const std::string folder = "user/" + tag + std::to_string(run);
      ASSERT_TRUE(asNobody([&] {
        return ::mkdir(path(folder).c_str(), 0755) == 0 && ::mkdir(path(folder + "/e").c_str(), 0755) == 0 &&
               ::symlink(path("root").c_str(), path(folder + "/L").c_str()) == 0 &&
               (!c.flaggedFolder || flagNoDump(path(folder + "/e")));
      }));
      int32_t code = -1;
      {
        ha::test::SwapRace race(path(folder + "/e"), path(folder + "/L"), ha::test::kNobody);
        ASSERT_TRUE(race.started());
        code = ask(c.code, ha::test::argumentSet({Value(source), Value(path(folder + "/e/f0")), Value::boolean(false)}))
                   .second;
        swaps += race.stop();
        ASSERT_EQ(race.childError(), 0);
      }
      madeRuns += code == 0;
      auto after = ha::test::snapshotTree(path("root"));
      if (std::string changed = ha::test::describeDifferences(root, after); !changed.empty()) {
        if (!changedRuns++) firstChange = "run " + std::to_string(run) + ": " + changed;
        root = std::move(after);
      }
    }
    std::printf("%s: the user swapped %llu times; %d of %d runs made the item\n", c.what,
                static_cast<unsigned long long>(swaps), madeRuns, kLockRuns);
    EXPECT_EQ(changedRuns, 0) << "root's folder changed in " << changedRuns << " runs; the first, " << firstChange;
    EXPECT_GT(swaps, 0u);
    EXPECT_GT(madeRuns, 0);
  }
}

// What a run cut short left is removed at the next start only where it was made: the user
// has swapped the folder for a link to root's folder holding an item of the same hidden
// name, and root's item stays. Without the swap the leftover goes, as before.
struct KilledWork {
  const char* what;
  const char* hiddenName;  // what the work leaves in the user's folder
  // Starts the work into the user's folder "d" and returns once its hidden item is there.
  void (*startUntilHidden)(CopyRaces&);
};

void saveReplacingUntilHidden(CopyRaces& t) {
  // The stream of a 4 MiB "bashrc", of which only the first piece is given to the save.
  ASSERT_EQ(::mkdir(t.path("stream").c_str(), 0755), 0);
  std::ofstream(t.path("stream/bashrc")).close();
  fs::resize_file(t.path("stream/bashrc"), 4 << 20);
  const ha::Bytes stream = ha::test::loadItemStream(*t.client, t.path("stream"), "bashrc").stream;
  ASSERT_GT(stream.size(), kPieceSize);
  std::ofstream(t.path("user/d/bashrc")) << "the user's";
  auto [save, saveCode] = t.ask(kBeginSave, ha::test::argumentSet({Value(t.path("user/d")),
                                                                   Value::dictionary({{"dReplace", Value::boolean(true)}})}));
  ASSERT_EQ(saveCode, 0);
  (void)ha::test::probeTask(*t.client, save, {{"data", Value(ha::Bytes(stream.begin(), stream.begin() + kPieceSize))}});
  ASSERT_TRUE(ha::test::waitUntil([&] { return fs::exists(fs::symlink_status(t.path("user/d/.bashrc"))); }, 60));
}

void copyUntilHidden(CopyRaces& t) {
  // A source whose second folder holds the copy at its door: the temporary is there, part made.
  ASSERT_EQ(::mkdir(t.path("tree").c_str(), 0755), 0);
  std::ofstream(t.path("tree/a")) << "a";
  ASSERT_EQ(::mkdir(t.path("tree/inner").c_str(), 0755), 0);
  std::ofstream(t.path("tree/inner/b")) << "b";
  ha::test::FolderReadGate gate(t.path("tree/inner"), t.agent.process->pid());
  ASSERT_TRUE(gate.ready());
  gate.close();
  ASSERT_TRUE(t.client->send(ha::test::agentRequest(ha::FourCC(kCopyPath),
                                                    ha::test::argumentSet({Value(t.path("tree")), Value(t.path("user/d/c"))}))));
  ASSERT_TRUE(gate.waitUntilHolding(60));
  ASSERT_TRUE(fs::exists(fs::symlink_status(t.path("user/d/.HS000.c"))));
  // Killed at the gate, before it opens.
  ASSERT_EQ(::kill(t.agent.process->pid(), SIGKILL), 0);
}

const KilledWork kKilledWork[] = {
    {"a replacing save", ".bashrc", saveReplacingUntilHidden},
    {"a plain copy of a folder", ".HS000.c", copyUntilHidden},
};

TEST_F(CopyRaces, TheNextStartRemovesALeftoverOnlyInTheFolderItWasMadeIn) {
  for (const KilledWork& work : kKilledWork) {
    for (bool swapped : {true, false}) {
      SCOPED_TRACE(std::string(work.what) + (swapped ? ", the folder swapped for a link" : ", nothing swapped"));
      ASSERT_NO_FATAL_FAILURE(makeUsersFolder("d"));
      std::error_code ec;
      fs::remove_all(path("user/d.away"), ec);
      fs::remove_all(path("stream"), ec);
      fs::remove_all(path("tree"), ec);
      const auto before = ha::test::snapshotTree(path("root"));
      ASSERT_NO_FATAL_FAILURE(work.startUntilHidden(*this));
      ASSERT_NO_FATAL_FAILURE(killAndRestart());
      if (swapped) {
        ASSERT_TRUE(asNobody([&] {
          return ::rename(path("user/d").c_str(), path("user/d.away").c_str()) == 0 &&
                 ::symlink(path("root").c_str(), path("user/d").c_str()) == 0;
        }));
      }
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("root"))), "");
      // The leftover went where it was not swapped away; where it was, it stays.
      const std::string left = path(std::string(swapped ? "user/d.away/" : "user/d/") + work.hiddenName);
      EXPECT_EQ(fs::exists(fs::symlink_status(left)), swapped);
      if (swapped) {
        ASSERT_EQ(::unlink(path("user/d").c_str()), 0);
      }
    }
  }
}

// A note of an older run names only a path. It is still read, but nothing is removed through
// a link on the way, and without the item's identity only what is no folder goes.
TEST_F(CopyRaces, AnOlderNoteNamingOnlyAPathRemovesNothingThroughALinkAndNoFolder) {
  ASSERT_NO_FATAL_FAILURE(makeUsersFolder("d"));
  ASSERT_TRUE(asNobody([&] {
    return ::symlink(path("root").c_str(), path("user/L").c_str()) == 0 &&
           ::mkdir(path("user/d/.HS000.folder").c_str(), 0755) == 0 &&
           ::close(::open(path("user/d/.HS000.file").c_str(), O_CREAT | O_WRONLY, 0644)) == 0;
  }));
  const auto before = ha::test::snapshotTree(path("root"));
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  const fs::path notes = fs::path(agent.root.supportFolder()) / "copies under way";
  fs::create_directories(notes);
  const std::string note = std::string(1, '\0') + path("user/L/.bashrc") + '\0' + path("user/L/.HS000.c") + '\0' +
                           path("user/d/.HS000.folder") + '\0' + path("user/d/.HS000.file") + '\0';
  std::ofstream(notes / "1-1", std::ios::binary) << note;
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("root"))), "");
  EXPECT_TRUE(fs::exists(path("user/d/.HS000.folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("user/d/.HS000.file"))));
  EXPECT_FALSE(fs::exists(notes / "1-1"));
}

}  // namespace
