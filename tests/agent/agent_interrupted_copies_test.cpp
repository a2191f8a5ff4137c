// labels: integration slow
// Copies cut short by SIGKILL of the agent, over TCP against the agent binary: a 300 MiB
// file copied from a loop-mounted ext4 volume to an xfs one, the agent killed at a random
// point of the copy (by how much of the copy has been written) and started again on the
// same root; a folder of small files killed once part of it is there. Oracles: cmp and
// the bytes each file was written with, the destination folder's names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "file_command_calls.h"
#include "support/wait_until.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

constexpr uintmax_t kCopyBytes = 300ull << 20;
constexpr int kRuns = 20;
constexpr double kCopyWait = 300;  // seconds: a loaded machine, two loop devices

bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
bool sameBytes(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// The names in `folder` that begin with the temporary copies' ".HS".
std::vector<std::string> temporaryNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".HS", 0) == 0) names.push_back(e.path().string());
  return names;
}

struct CopyCommand;

struct InterruptedCopies : ::testing::TestWithParam<const CopyCommand*> {
  std::optional<ha::test::LoopVolume> ext4, xfs;
  ha::test::RunningAgent agent;
  std::optional<ha::test::ProtocolClient> client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    ext4.emplace("ext4", kCopyBytes + (100ull << 20));
    xfs.emplace("xfs", kCopyBytes + (200ull << 20));
    ASSERT_TRUE(ext4->ready() && xfs->ready());
    ASSERT_EQ(std::system(("head -c " + std::to_string(kCopyBytes) + " /dev/urandom > '" + source() + "'").c_str()), 0);
    ASSERT_EQ(fs::file_size(source()), kCopyBytes);
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_NO_FATAL_FAILURE(logIn());
  }
  std::string source() const { return (*ext4 / "big").string(); }
  std::string destinationFolder() const { return xfs->mountPoint().string(); }
  std::string destination() const { return (*xfs / "copy").string(); }
  // Removes the copy and waits until its blocks are free again: xfs frees them after the
  // removal returns, and the engine checks for room before it copies.
  void removeCopy() const {
    fs::remove(destination());
    ha::UniqueFd at(::open(destinationFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(ha::test::waitUntil(
        [&] {
          struct statvfs v {};
          return ::syncfs(at.get()) == 0 && ::fstatvfs(at.get(), &v) == 0 &&
                 uintmax_t(v.f_bavail) * v.f_frsize > kCopyBytes + (16ull << 20);
        },
        60))
        << "the removed copy's blocks came back";
  }

  void logIn() {
    client.emplace();
    ASSERT_TRUE(ha::test::logIn(*client, agent.port())) << agent.log();
  }
  // The agent started again on the same root, as its supervisor would after a crash: the
  // port file the killed run left is no sign of the new one.
  void restart() {
    client.reset();
    ::unlink(agent.root.portFile().c_str());
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_NO_FATAL_FAILURE(logIn());
  }
};

// The copy commands that write a file's data: the plain copy and the copy engine.
struct CopyCommand {
  const char* what;
  uint32_t code;
  Value (*arguments)(const InterruptedCopies&);
  bool unnamed;  // the file is written without a name and named when whole (the engine, as root)
};

const CopyCommand kCommands[] = {
    {"copyPath:toPath:preserveComments:", 1058,
     [](const InterruptedCopies& t) {
       return ha::test::argumentSet({Value(t.source()), Value(t.destination()), Value::boolean(false)});
     },
     false},
    {"copyObjectAtPath:toPath:usingName:withCopyParams:", 1175,
     [](const InterruptedCopies& t) {
       return ha::test::argumentSet(
           {Value(t.source()), Value(t.destinationFolder()), Value("copy"), Value::dictionary({})});
     },
     true},
};

TEST_P(InterruptedCopies, AKilledCopyLeavesTheWholeFileOrNoneAndTheNextStartRemovesItsTemporary) {
  std::mt19937_64 random(std::random_device{}());
  const CopyCommand& command = *GetParam();
  // Whole copies tell how long a copy takes here; the kills fall anywhere in it (the data,
  // the metadata, the rename) and a little beyond. (The size of what is being written tells
  // little: space is reserved ahead for large files.) The shorter of two is taken: the first
  // also reads the source into the cache, and on a loaded machine either may be stretched,
  // which would put most kills after the copy's end.
  double seconds = 0;
  for (int whole = 0; whole < 2; ++whole) {
    const auto begun = std::chrono::steady_clock::now();
    auto done = client->call(ha::test::agentRequest(ha::FourCC(command.code), command.arguments(*this)), kCopyWait);
    ASSERT_TRUE(done && done->header.errCode == 0) << agent.log();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    seconds = whole == 0 ? took : std::min(seconds, took);
    ASSERT_TRUE(sameBytes(source(), destination()));
    ASSERT_NO_FATAL_FAILURE(removeCopy());
  }

  // Runs killed before the copy was whole under its name: it was absent then, or under its
  // temporary name. A file written without a name leaves nothing: no temporary, ever.
  const bool unnamed = command.unnamed && ::geteuid() == 0;
  int cutShort = 0;
  int leftTemporaries = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double killAfter = std::uniform_real_distribution<double>(0, seconds * 1.1)(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(killAfter) + " s of " +
                 std::to_string(seconds) + " s");
    ASSERT_TRUE(client->send(ha::test::agentRequest(ha::FourCC(command.code), command.arguments(*this))));
    std::this_thread::sleep_for(std::chrono::duration<double>(killAfter));
    ASSERT_EQ(::kill(agent.process->pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.process->waitForExit(ha::test::kAgentExitWait));

    EXPECT_TRUE(!exists(destination()) || sameBytes(source(), destination()));
    const bool leftTemporary = !temporaryNamesIn(destinationFolder()).empty();
    leftTemporaries += leftTemporary;
    cutShort += leftTemporary || !exists(destination());
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(temporaryNamesIn(destinationFolder()), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(removeCopy());
  }
  EXPECT_GT(cutShort, 0) << "no kill fell within a copy";
  if (unnamed) EXPECT_EQ(leftTemporaries, 0) << "a copy written without a name left a temporary";
  else EXPECT_GT(leftTemporaries, 0) << "no kill fell within a copy under its temporary name";
}

INSTANTIATE_TEST_SUITE_P(PlainAndEngineCopies, InterruptedCopies, ::testing::Values(&kCommands[0], &kCommands[1]),
                         [](const auto& info) { return std::string(info.param->code == 1058 ? "Plain" : "Engine"); });

// The copies of a folder's files share one note, written once a copy: "\0", then each
// temporary path ended by "\0". The next start removes what each whole path names; a path
// cut short by the kill (its item never made) names nothing, though a name it is the
// beginning of may be taken.
TEST(InterruptedFolderCopies, TheNextStartRemovesWhatEachWholePathOfTheFoldersNoteNames) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::TempDir dir;
  const std::string placed = (dir / ".HS000.placed").string(), first = (dir / ".HS000.first").string(),
                    second = (dir / ".HS000.second").string(), cutShort = (dir / ".HS000.sec").string();
  for (const std::string& item : {first, second, cutShort}) std::ofstream(item) << "part of a copy";
  ha::test::RunningAgent agent;
  const fs::path notes = fs::path(agent.root.supportFolder()) / "copies under way";
  fs::create_directories(notes);
  // A copy already renamed into place is still named; the kill fell within the fourth path.
  const std::string note = std::string(1, '\0') + placed + '\0' + first + '\0' + second + '\0' + cutShort;
  std::ofstream(notes / "1-1", std::ios::binary) << note;

  ASSERT_TRUE(agent.start()) << agent.log();
  ha::test::ProtocolClient client;
  ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  EXPECT_EQ(temporaryNamesIn(dir.path().string()), std::vector<std::string>{cutShort});
  EXPECT_FALSE(exists((notes / "1-1").string()));
}

// Whether every thread of process `pid` has stopped.
bool allThreadsStopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const size_t state = line.rfind(") ");
    if (state == std::string::npos || (line[state + 2] != 'T' && line[state + 2] != 't')) return false;
  }
  return !ec;
}

// A folder of small files copied within an ext4 volume, the agent killed once a given
// number of names are in the folder the copy makes, at a moment a hidden item is there if
// one ever is (the agent is stopped to look, and goes on when none is): each name there
// holds its whole file, with its mode and date, and nothing hidden is left.
TEST(InterruptedFolderCopies, AKilledFolderCopyLeavesWholeFilesUnderTheirNamesAndNothingHidden) {
  HA_REQUIRE_PRIVATE_NETWORK();
  constexpr int kFiles = 12000, kFirstKill = 500, kLastKill = 1500;  // far more than a poll can miss
  constexpr time_t kModified = 1200000000;
  ha::test::LoopVolume ext4("ext4", 256ull << 20);
  ASSERT_TRUE(ext4.ready());
  const fs::path top = ext4 / "top", copy = ext4 / "copy";
  fs::create_directory(top);
  auto bytesOf = [](int i) { return std::string(size_t(1000 + i % 7000), char('a' + i % 26)) + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = top / std::to_string(i);
    std::ofstream(file, std::ios::binary) << bytesOf(i);
    fs::permissions(file, fs::perms(0640));
    const struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  ha::test::RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ha::test::ProtocolClient client;
  ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  const Value arguments = ha::test::argumentSet(
      {Value(top.string()), Value(ext4.mountPoint().string()), Value("copy"), Value::dictionary({})});
  ASSERT_TRUE(client.send(ha::test::agentRequest(ha::FourCC(1175), arguments)));
  struct Seen {
    int names = 0;
    bool hidden = false;
  };
  auto look = [&] {
    Seen seen;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(copy, ec)) {
      ++seen.names;
      seen.hidden = seen.hidden || e.path().filename().string().front() == '.';
    }
    return seen;
  };
  const pid_t pid = agent.process->pid();
  ASSERT_TRUE(ha::test::waitUntil([&] { return look().names >= kFirstKill; }, kCopyWait)) << agent.log();
  for (;;) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(ha::test::waitUntil([&] { return allThreadsStopped(pid); }, kCopyWait));
    const Seen seen = look();
    if (seen.hidden || seen.names >= kLastKill) break;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(ha::test::waitUntil([&] { return look().names > seen.names; }, kCopyWait)) << agent.log();
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(agent.process->waitForExit(ha::test::kAgentExitWait));

  int names = 0;
  for (const auto& e : fs::directory_iterator(copy)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ++names;
    ASSERT_NE(name.front(), '.') << "a hidden item is left";
    std::ifstream in(e.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytesOf(std::stoi(name)));
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, kModified);
  }
  EXPECT_LT(names, kFiles) << "the kill fell after the copy";
}

}  // namespace
