// labels: integration
// Folder aggregation (1066, 1067, 10661) and the removal of sockets from a tree (1173) over
// TCP against the agent binary, on loop-mounted ext4, xfs and btrfs volumes. The totals are
// checked against a Python walk of the same tree (tests/agent/aggregation_oracle.py:
// os.lstat and os.getxattr) under each walker's counting rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "aggregation_fixture.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;
using namespace ha::test;

void setAttribute(const std::string& path, const char* name, const Bytes& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}
Bytes finderInfo(const char type[5], uint16_t flags) {
  Bytes f(32);
  std::copy(type, type + 4, f.begin());
  f[8] = uint8_t(flags >> 8);
  f[9] = uint8_t(flags);
  return f;
}
void touch(const std::string& path, int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}
// A bound Unix socket at `path` (left on disk once the descriptor is closed).
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// tree/: a (fork 300 bytes), b (empty), fifo, alias (type 'alis'), flagged (Finder flag
// 0x8000), link -> a, sub/ with c (fork 70 bytes) and sub/deeper/ with d; the aliases are
// the newest items, so a walk that counted them would show their date. Beside it: empty/,
// and pair/ with one file and one empty folder.
struct AggregationTotals : AggregationCommands {
  void prepare() override {
    for (const char* f : {"tree", "tree/sub", "tree/sub/deeper", "empty", "pair", "pair/inner"})
      ASSERT_EQ(::mkdir(path(f).c_str(), 0755), 0) << f;
    const std::pair<const char*, const char*> files[] = {
        {"tree/a", "alpha"}, {"tree/b", ""}, {"tree/alias", "xx"}, {"tree/flagged", "yyy"},
        {"tree/sub/c", "charlie!"}, {"tree/sub/deeper/d", "dd"}, {"pair/file", "12345"}};
    for (const auto& [name, text] : files) std::ofstream(path(name)) << text;
    ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("a", path("tree/link").c_str()), 0);
    setAttribute(path("tree/a"), "user.com.apple.ResourceFork", Bytes(300, 0xA5));
    setAttribute(path("tree/sub/c"), "user.com.apple.ResourceFork", Bytes(70, 0x5A));
    setAttribute(path("tree/alias"), "user.com.apple.FinderInfo", finderInfo("alis", 0));
    setAttribute(path("tree/flagged"), "user.com.apple.FinderInfo", finderInfo("TEXT", 0x8000));
    const int64_t now = ::time(nullptr);
    touch(path("tree/alias"), now + 5000, 0);
    touch(path("tree/flagged"), now + 6000, 0);
    touch(path("tree/link"), now + 7000, 0);
    touch(path("tree/sub/deeper/d"), now + 100, 500000000);
  }
};

TEST_P(AggregationTotals, EachWalkerAgreesWithThePythonWalkUnderItsRule) {
  struct Case {
    const char* what;
    uint64_t alt;
    bool ignoreForks;
    const char* walker;
  } cases[] = {
      {"main", 0, false, "main"},
      {"main without forks", 0, true, "main"},
      {"alternate", 0x1, false, "alt"},
      {"alternate without forks", 0x1, true, "alt"},
      {"alternate by status", 0x11, false, "alt"},
  };
  for (const auto& c : cases) {
    settings(c.alt, c.ignoreForks);
    for (const char* folder : {"tree", "empty", "pair"}) {
      const std::string what = std::string(c.what) + " " + folder;
      const Totals want = oracle(c.walker, !c.ignoreForks, path(folder));
      auto [set, code] = ask(1067, Value(path(folder)));
      EXPECT_EQ(code, 0) << what;
      ASSERT_TRUE(set.isDictionary()) << what;
      EXPECT_TRUE(set.find("0")->boolValue()) << what;
      expectTotals(totalsOf(set, 0), want, what);
      // By reference: the same walker.
      auto [byRef, refCode] = ask(1066, reference(folder));
      EXPECT_EQ(refCode, 0) << what;
      expectTotals(totalsOf(byRef, 0), want, what + " by reference");
    }
  }
  // The figures the oracle is trusted for, as plain numbers.
  settings(0, false);
  EXPECT_EQ(totalsOf(ask(1067, Value(path("pair"))).first, 0).valence, 2u);
  const Totals empty = totalsOf(ask(1067, Value(path("empty"))).first, 0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.valence, 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(path("empty").c_str(), &st), 0);
  EXPECT_NEAR(empty.date, double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 5e-5);
  // main: a, b, fifo, c, d and two folders; alternate: the FIFO left out
  EXPECT_EQ(oracle("main", true, path("tree")).valence, 7u);
  EXPECT_EQ(oracle("alt", true, path("tree")).valence, 6u);
}

TEST_P(AggregationTotals, AFolderThatCannotBeAggregatedAnswersNoAndNothingElse) {
  for (uint64_t alt : {uint64_t(0), uint64_t(1)}) {
    settings(alt, false);
    auto [set, code] = ask(1067, Value(path("missing")));
    EXPECT_NE(code, 0) << alt;
    EXPECT_EQ(set, Value::dictionary({{"0", Value::boolean(false)}})) << alt;
    auto [file, fileCode] = ask(1066, reference("tree/a"));
    EXPECT_NE(fileCode, 0) << alt;
    EXPECT_EQ(file, Value::dictionary({{"0", Value::boolean(false)}})) << alt;
  }
}

TEST_P(AggregationTotals, TheThreadedFormAnswersANegativeIDWithTheTotalsOrRefusesTheNullReference) {
  auto [set, code] = ask(10661, reference("tree"));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(set.find("0"));
  EXPECT_LT(set.find("0")->longLongValue(), 0);
  EXPECT_TRUE(set.find("1")->boolValue());
  expectTotals(totalsOf(set, 1), oracle("main", true, path("tree")), "10661");

  auto [refused, refusedCode] = ask(10661, Value(Bytes(80, 0)));
  EXPECT_EQ(refusedCode, ha::kParamErr);
  EXPECT_FALSE(refused.find("1"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, AggregationTotals, ::testing::Values("ext4", "xfs", "btrfs"));

// 2,000 folders, each inside the one before: the walk on a pool thread keeps its pending
// folders on a list, not on that thread's stack.
struct DeepTree : AggregationCommands {
  void prepare() override {
    int fd = ::open(volume->mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
    int at = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    for (int i = 0; i < 2000 && at >= 0; ++i) {
      ASSERT_EQ(::mkdirat(at, "d", 0755), 0) << i;
      int inner = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = inner;
    }
    ASSERT_GE(at, 0);
    ::close(at);
  }
};

TEST_P(DeepTree, TwoThousandLevelsAggregateOnAPoolThread) {
  auto [set, code] = ask(10661, reference("deep"));
  EXPECT_EQ(code, 0);
  ha::CommandID id = set.find("0") ? set.find("0")->longLongValue() : 0;
  Value results;
  if (id > 0) {  // still running after the wait: ask until it ended
    ASSERT_TRUE(waitUntil([&] { return ask(1000, Value(id)).first.intValue() != 10102; }, 120));
    results = ask(1001, Value(id)).first;
    EXPECT_EQ(ask(1000, Value(id)).first.intValue(), 0);
  } else {
    results = Value::dictionary({{"r", *set.find("1")}, {"rCount", *set.find("4")}});
  }
  EXPECT_TRUE(results.find("r")->boolValue());
  EXPECT_EQ(results.find("rCount")->unsignedLongLongValue(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeepTree, ::testing::Values("ext4"));

// sweep/: a socket, a FIFO, a file, and a link to outside/, which holds a socket too.
struct SocketRemoval : AggregationCommands {
  void prepare() override {
    for (const char* f : {"sweep", "sweep/inner", "outside", "calm"}) ASSERT_EQ(::mkdir(path(f).c_str(), 0755), 0);
    makeSocket(path("sweep/inner/sock"));
    makeSocket(path("outside/sock"));
    ASSERT_EQ(::mkfifo(path("sweep/fifo").c_str(), 0644), 0);
    std::ofstream(path("sweep/file")) << "stay";
    std::ofstream(path("calm/file")) << "stay";
    ASSERT_EQ(::symlink(path("outside").c_str(), path("sweep/out").c_str()), 0);
  }
};

TEST_P(SocketRemoval, SocketsAndPipesInsideGoAndNothingBeyondALink) {
  auto [removed, code] = ask(1173, Value(path("sweep")));
  EXPECT_EQ(removed, Value::boolean(true));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(exists(path("sweep/inner/sock")));
  EXPECT_FALSE(exists(path("sweep/fifo")));
  EXPECT_TRUE(exists(path("sweep/file")));
  EXPECT_TRUE(exists(path("sweep/out")));
  EXPECT_TRUE(exists(path("outside/sock")));

  EXPECT_EQ(ask(1173, Value(path("sweep"))), std::make_pair(Value::boolean(false), 0));
  EXPECT_EQ(ask(1173, Value(path("calm"))), std::make_pair(Value::boolean(false), 0));
  // The link itself is no folder: nothing is followed.
  EXPECT_EQ(ask(1173, Value(path("sweep/out"))), std::make_pair(Value::boolean(false), 0));
  EXPECT_TRUE(exists(path("outside/sock")));
}

INSTANTIATE_TEST_SUITE_P(Volumes, SocketRemoval, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
