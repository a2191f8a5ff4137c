// labels: integration slow
// Trees thousands of folders deep on a loop-mounted ext4 volume, listed, copied, aggregated
// and removed over TCP (by a removal with its repairs, and by the background delete) by the
// agent binary running with a 1,024-descriptor limit: each walk finishes with the right
// result, or fails leaving nothing behind, and other clients still log in while a deep
// listing or delete runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "file_command_calls.h"
#include "task_probes.h"
#include "filemanager/macfs/linux_store.h"
#include "support/wait_until.h"

namespace {

using ha::UniqueFd;
using ha::test::taskEntry;
using ha::Value;
namespace fs = std::filesystem;

constexpr const char* kDescriptorLimit = "--nofile=1024:1024";
constexpr uint32_t kAggregateByReference = 1066, kAggregateByPath = 1067, kSetAlternateBehaviours = 1306;
constexpr uint32_t kBeginDelete = 1202, kBeginSave = 1204, kBeginAggregation = 1207;
constexpr size_t kPieceSize = 131072;  // of a stream handed to a save

// A chain of `depth` folders named "d" under `top`, each also holding a file "f"; the
// relative paths of everything beneath `top`. Made through descriptors: the deep paths are
// far longer than a path may be.
std::set<std::string> makeDeepTree(const std::string& top, int depth) {
  std::set<std::string> paths;
  EXPECT_EQ(::mkdir(top.c_str(), 0755), 0);
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string relative;
  for (int level = 0; level < depth && folder; ++level) {
    EXPECT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
    UniqueFd file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    EXPECT_EQ(::write(file.get(), "x", 1), 1);
    const std::string prefix = relative.empty() ? "" : relative + "/";
    paths.insert(prefix + "f");
    relative = prefix + "d";
    paths.insert(relative);
    folder = UniqueFd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  EXPECT_TRUE(folder);
  return paths;
}

// Makes the deepest file "f" of a tree makeDeepTree made immutable, which keeps a removal
// from taking it (and the folders above it) until the flag is lifted.
void lockDeepestFile(const std::string& top) {
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (folder) {
    UniqueFd inner(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner || ::faccessat(inner.get(), "f", F_OK, AT_SYMLINK_NOFOLLOW) != 0) break;
    folder = std::move(inner);
  }
  ASSERT_TRUE(folder);
  UniqueFd file(::openat(folder.get(), "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file);
  int flags = 0;
  ASSERT_EQ(::ioctl(file.get(), FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(file.get(), FS_IOC_SETFLAGS, &flags), 0);
}

// The descriptors a process holds open now.
size_t descriptorsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

struct DeepTrees : ha::test::FileCommandsOnExt4 {
  std::string volumeType() const override { return "ext4"; }
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    // Room for two 10,000-deep trees: a folder takes a block and an inode.
    volume.emplace("ext4", uintmax_t(1) << 30);
    ASSERT_TRUE(volume->ready());
    agent.launcher = {"/usr/bin/prlimit", kDescriptorLimit, "--"};
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ha::test::probeTask(client, number, std::move(arguments));
  }
  // Loads the item `name` of the volume; the load ends without an error.
  ha::test::LoadedStream load(const std::string& name) {
    auto loaded = ha::test::loadItemStream(client, path(""), name);
    EXPECT_EQ(loaded.code, 0);
    EXPECT_FALSE(loaded.last.find("err")) << loaded.last.describe();
    return loaded;
  }
  // Notes the agent's descriptors, then logs a new client in and has it list the volume.
  void checkOthersGetIn(size_t& peakDescriptors, int& refused) {
    peakDescriptors = std::max(peakDescriptors, descriptorsOf(agent.process->pid()));
    ha::test::ProtocolClient other;
    if (!ha::test::logIn(other, agent.port()) ||
        ha::test::askAgent(other, 1034, Value(volume->mountPoint().string())).second != 0)
      ++refused;
  }
  // The aggregation task's reply (1207) for the item `name` of the volume, once it ended.
  Value aggregationTaskTotals(const std::string& name) {
    auto [number, code] = ask(kBeginAggregation, args({Value(path("")), Value::array({Value(name)}), Value::dictionary()}));
    EXPECT_EQ(code, 0);
    return ha::test::probeUntilEnded(client, number).first;
  }
  std::set<std::string> namesIn(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
  }
};

// The listing of a deep tree is every path in it, at 3,000 levels (three times the
// descriptor limit) and at 10,000.
TEST_F(DeepTrees, ListingsOfDeepTreesHoldEveryPath) {
  for (int depth : {3000, 10000}) {
    SCOPED_TRACE(depth);
    const std::string top = path("listed" + std::to_string(depth));
    const auto expected = makeDeepTree(top, depth);
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(1037u), Value(top)), 300);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->header.errCode, 0) << agent.log();
    ASSERT_TRUE(reply->value && reply->value->isArray());
    std::set<std::string> listed;
    for (const auto& p : reply->value->arrayValue()) listed.insert(p.stringValue());
    EXPECT_EQ(reply->value->arrayValue().size(), expected.size());
    EXPECT_TRUE(listed == expected) << listed.size() << " distinct paths listed of " << expected.size();
  }
}

// The removal's reply and code: a 10,000-deep tree takes the agent a while on a busy machine.
std::pair<Value, int32_t> removeDeepTree(ha::test::ProtocolClient& client, const std::string& at) {
  auto reply = client.call(ha::test::agentRequest(ha::FourCC(1033u), Value(at)), 300);
  if (!reply) return {Value(), -1};
  return {reply->value ? *reply->value : Value(), reply->header.errCode};
}

// A copy of a 10,000-deep tree either succeeds or leaves nothing at its destination (neither
// the name nor a temporary copy beside it), and the source stays whole; its removal then
// takes all of it.
TEST_F(DeepTrees, ACopyOfADeepTreeSucceedsOrLeavesNothingAndItsRemovalTakesAll) {
  const std::string source = path("source");
  const auto expected = makeDeepTree(source, 10000);
  const auto before = namesIn(volume->mountPoint());
  auto copied = client.call(ha::test::agentRequest(ha::FourCC(1031u), args({Value(source), Value(path("copy"))})), 300);
  ASSERT_TRUE(copied);
  std::printf("the copy answered %s with code %d\n", copied->value ? copied->value->describe().c_str() : "nothing",
              copied->header.errCode);
  if (copied->value && copied->value->isBoolean() && copied->value->boolValue()) {
    EXPECT_EQ(copied->header.errCode, 0);
    auto listing = client.call(ha::test::agentRequest(ha::FourCC(1037u), Value(path("copy"))), 300);
    ASSERT_TRUE(listing && listing->value && listing->value->isArray());
    EXPECT_EQ(listing->value->arrayValue().size(), expected.size());
    ASSERT_EQ(removeDeepTree(client, path("copy")), std::make_pair(Value::boolean(true), 0));
  } else {
    EXPECT_NE(copied->header.errCode, 0);
    EXPECT_NE(copied->header.errCode, 24) << "out of descriptors";
  }
  EXPECT_EQ(namesIn(volume->mountPoint()), before) << "nothing of the copy is left";

  auto sourceListing = client.call(ha::test::agentRequest(ha::FourCC(1037u), Value(source)), 300);
  ASSERT_TRUE(sourceListing && sourceListing->value && sourceListing->value->isArray());
  EXPECT_EQ(sourceListing->value->arrayValue().size(), expected.size()) << "the source is whole";

  EXPECT_EQ(removeDeepTree(client, source), std::make_pair(Value::boolean(true), 0)) << agent.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
}

// While one client lists a 3,000-deep tree again and again, new clients log in and list a
// folder: none is refused, and every listing is whole.
TEST_F(DeepTrees, OtherClientsLogInWhileADeepTreeIsListed) {
  const std::string top = path("listed");
  const auto expected = makeDeepTree(top, 3000);
  std::atomic<bool> stop{false};
  std::atomic<int> listings{0}, wrongListings{0};
  std::thread lister([&] {
    while (!stop) {
      auto reply = client.call(ha::test::agentRequest(ha::FourCC(1037u), Value(top)), 300);
      if (!reply || reply->header.errCode != 0 || !reply->value || !reply->value->isArray() ||
          reply->value->arrayValue().size() != expected.size())
        ++wrongListings;
      ++listings;
    }
  });
  int refused = 0;
  size_t peakDescriptors = 0;
  // Logins go on until the lister has been through the tree twice.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (int i = 0; (i < 20 || listings < 2) && std::chrono::steady_clock::now() < giveUp; ++i) {
    peakDescriptors = std::max(peakDescriptors, descriptorsOf(agent.process->pid()));
    ha::test::ProtocolClient other;
    if (!ha::test::logIn(other, agent.port())) {
      ++refused;
      continue;
    }
    auto names = ha::test::askAgent(other, 1034, Value(volume->mountPoint().string()));
    if (names.second != 0) ++refused;
  }
  stop = true;
  lister.join();
  std::printf("the agent held at most %zu descriptors during %d listings\n", peakDescriptors, listings.load());
  // Far below one a level: the tree is three times as deep as the limit.
  EXPECT_LT(peakDescriptors, 300u);
  EXPECT_EQ(refused, 0);
  EXPECT_GE(listings, 2);
  EXPECT_EQ(wrongListings, 0) << "of " << listings.load();
}

// A removal refused deep down (an immutable file at the bottom of a 3,000-deep tree) repairs
// the tree all the way down and then takes all of it.
TEST_F(DeepTrees, ARemovalRepairsADeepTreeAllTheWayDownAndTakesAll) {
  const std::string top = path("locked");
  makeDeepTree(top, 3000);
  lockDeepestFile(top);
  auto removed = client.call(ha::test::agentRequest(ha::FourCC(1033u), Value(top)), 300);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->header.errCode, 0) << agent.log();
  EXPECT_TRUE(removed->value && removed->value->isBoolean() && removed->value->boolValue());
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

// The background delete of a 3,000-deep tree counts and removes all of it while the agent
// holds only a few descriptors more than before, and other clients log in meanwhile.
TEST_F(DeepTrees, TheBackgroundDeleteOfADeepTreeTakesAllWithAFewDescriptors) {
  const auto expected = makeDeepTree(path("deleted"), 3000);
  const size_t idle = descriptorsOf(agent.process->pid());
  auto [number, code] =
      ask(kBeginDelete, args({Value(path("")), Value::array({Value("deleted")}), Value::dictionary()}));
  ASSERT_EQ(code, 0);
  size_t peakDescriptors = 0;
  int refused = 0;
  Value counted;
  ASSERT_TRUE(ha::test::waitUntil(
      [&] {
        checkOthersGetIn(peakDescriptors, refused);
        counted = probe(number).first;
        return counted.isDictionary() && counted.find("pfDone") && counted.find("pfDone")->boolValue();
      },
      300));
  EXPECT_EQ(taskEntry(counted, "count"), int64_t(expected.size() + 1)) << "every item and the tree's top";
  probe(number, {{"unpause", Value::boolean(true)}});
  std::pair<Value, int32_t> answer;
  ASSERT_TRUE(ha::test::waitUntil(
      [&] {
        checkOthersGetIn(peakDescriptors, refused);
        answer = probe(number);
        return answer.first.isNull();
      },
      300));
  EXPECT_EQ(answer.second, 0) << agent.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("deleted"))));
  std::printf("the agent held %zu descriptors idle, at most %zu during the delete\n", idle, peakDescriptors);
  EXPECT_LE(peakDescriptors, idle + 40);
  EXPECT_EQ(refused, 0);
}

// A load of a 3,000-deep tree counts every item and streams all of it.
TEST_F(DeepTrees, ALoadOfADeepTreeStreamsAllOfIt) {
  const auto expected = makeDeepTree(path("loaded"), 3000);
  const auto loaded = load("loaded");
  EXPECT_EQ(taskEntry(loaded.counted, "count"), int64_t(expected.size() + 1));
  EXPECT_EQ(taskEntry(loaded.last, "pCount"), int64_t(expected.size() + 1)) << "every item streamed";
  // Each folder and file is named in the stream: at least a few bytes each.
  EXPECT_GT(loaded.stream.size(), 10 * expected.size());
}

// The stream of a tree 1,000 deep (about as deep as a stream may go) is saved whole, with
// the agent holding only a few descriptors more than before.
TEST_F(DeepTrees, ASaveOfADeepTreeMakesAllOfItWithAFewDescriptors) {
  const auto expected = makeDeepTree(path("loaded"), 1000);
  const auto [counted, loaded, loadCode, stream] = load("loaded");
  ASSERT_EQ(taskEntry(loaded, "pCount"), int64_t(expected.size() + 1));
  ASSERT_EQ(::mkdir(path("saved").c_str(), 0755), 0);
  const size_t idle = descriptorsOf(agent.process->pid());
  size_t peakDescriptors = 0;
  auto [number, code] = ask(kBeginSave, args({Value(path("saved")), Value::dictionary()}));
  ASSERT_EQ(code, 0);
  Value reply;
  for (size_t at = 0; at < stream.size() && taskEntry(reply, "stat") <= 1; at += kPieceSize) {
    const auto end = stream.begin() + ptrdiff_t(std::min(stream.size(), at + kPieceSize));
    reply = probe(number, {{"data", Value(ha::Bytes(stream.begin() + ptrdiff_t(at), end))}}).first;
    peakDescriptors = std::max(peakDescriptors, descriptorsOf(agent.process->pid()));
  }
  const auto answer = ha::test::probeUntilEnded(
      client, number, [&] { peakDescriptors = std::max(peakDescriptors, descriptorsOf(agent.process->pid())); });
  if (answer.first.isDictionary()) reply = answer.first;
  EXPECT_EQ(answer.second, 0) << reply.describe();
  EXPECT_EQ(taskEntry(reply, "pCount"), int64_t(expected.size() + 1)) << reply.describe();
  auto listing = client.call(ha::test::agentRequest(ha::FourCC(1037u), Value(path("saved/loaded"))), 300);
  ASSERT_TRUE(listing && listing->value && listing->value->isArray());
  std::set<std::string> listed;
  for (const auto& p : listing->value->arrayValue()) listed.insert(p.stringValue());
  EXPECT_TRUE(listed == expected) << listed.size() << " paths saved of " << expected.size();
  std::printf("the agent held %zu descriptors idle, at most %zu during the save\n", idle, peakDescriptors);
  EXPECT_LE(peakDescriptors, idle + 40);
}

// An aggregation counts every item of a 3,000-deep tree. One of a 10,000-deep tree may end
// with an error instead (deeper than a walk goes), but it ends, and the agent goes on.
TEST_F(DeepTrees, AggregationsOfDeepTreesCountEveryItemOrEndWithAnError) {
  for (int depth : {3000, 10000}) {
    SCOPED_TRACE(depth);
    const std::string name = "aggregated" + std::to_string(depth);
    const auto expected = makeDeepTree(path(name), depth);
    auto [number, code] = ask(kBeginAggregation, args({Value(path("")), Value::array({Value(name)}),
                                                       Value(Value::Dictionary{{"calcHash", Value::boolean(true)}})}));
    ASSERT_EQ(code, 0);
    const auto answer = ha::test::probeUntilEnded(client, number);
    std::printf("the aggregation of %d levels: %s\n", depth, answer.first.describe().c_str());
    if (depth == 3000 || taskEntry(answer.first, "stat") == 10) {
      EXPECT_EQ(answer.second, 0);
      EXPECT_EQ(taskEntry(answer.first, "stat"), 10);
      EXPECT_EQ(taskEntry(answer.first, "count"), int64_t(expected.size() + 1)) << "every item and the tree's top";
      EXPECT_EQ(taskEntry(answer.first, "size"), int64_t(depth)) << "a byte in each file";
    } else {
      EXPECT_NE(answer.second, 0);
    }
    EXPECT_EQ(ha::test::askAgent(client, 1034, Value(volume->mountPoint().string())).second, 0)
        << "the agent still serves";
  }
}

// Folder aggregation (by reference and by path, with each walker) of trees 3,000 and 10,000
// levels deep answers its totals: a byte in each file, and each file and folder beneath the
// top once; at 3,000 levels the aggregation task counts the same (deeper, it may stop short).
TEST_F(DeepTrees, FolderAggregationsOfDeepTreesAnswerTheirTotals) {
  struct Walk {
    const char* what;
    uint32_t code;
    uint64_t alternate;
  } walks[] = {
      {"main, by reference", kAggregateByReference, 0},
      {"main, by path", kAggregateByPath, 0},
      {"alternate, by path", kAggregateByPath, 0x1},
      {"alternate by status, by path", kAggregateByPath, 0x11},
  };
  for (int depth : {3000, 10000}) {
    SCOPED_TRACE(depth);
    const std::string name = "aggregated" + std::to_string(depth);
    const auto expected = makeDeepTree(path(name), depth);
    const int64_t size = depth, valence = int64_t(expected.size());
    if (depth == 3000) {
      const Value task = aggregationTaskTotals(name);
      ASSERT_EQ(taskEntry(task, "stat"), 10) << task.describe();
      ASSERT_EQ(taskEntry(task, "size"), size);
      ASSERT_EQ(taskEntry(task, "count"), valence + 1) << "every item and the tree's top";
    }
    for (const auto& walk : walks) {
      SCOPED_TRACE(walk.what);
      ask(kSetAlternateBehaviours, Value::uinteger(walk.alternate, ha::NumType::ULongLong));
      Value folder(path(name));
      if (walk.code == kAggregateByReference) {
        auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
        ASSERT_TRUE(ref);
        folder = Value(ha::Bytes(ref->bytes.begin(), ref->bytes.end()));
      }
      auto reply = client.call(ha::test::agentRequest(ha::FourCC(walk.code), folder), 300);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->header.errCode, 0) << agent.log();
      ASSERT_TRUE(reply->value && reply->value->isDictionary());
      const Value& set = *reply->value;
      std::printf("%s of %d levels: %s\n", walk.what, depth, set.describe().c_str());
      EXPECT_TRUE(set.find("0") && set.find("0")->boolValue());
      EXPECT_TRUE(set.find("1")) << "the latest date";
      EXPECT_EQ(taskEntry(set, "2"), size);
      EXPECT_EQ(taskEntry(set, "3"), valence);
    }
  }
}

}  // namespace
