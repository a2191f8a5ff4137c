// labels: unit concurrency
// A tree whose sub-folders are copied side by side on the folder pool: the same tree and the
// same figures as the copy walked by one thread, the first failure (a read error, a cancel,
// an exception) ending every task with that failure, and the pool's own waits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "../console_capture.h"
#include "base/classic_dates.h"
#include "base/errors.h"
#include "base/threaded_command_pool.h"
#include "base/threaded_command_record.h"
#include "filemanager/copy/copy_with_params.h"
#include "filemanager/copy/folder_task_pool.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/pooled_folders.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/macfs/linux_store.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace ha;

namespace fs = std::filesystem;

namespace {

void writeBytes(const std::string& path, size_t size, int seed) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(char(i * 13 + seed));
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void setTimes(const std::string& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a copied item must carry, as lstat and the attribute calls tell it.
struct ItemFacts {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtimeNs = 0;
  std::string content;                               // a file's bytes, a link's target
  std::map<std::string, std::string> attributes;     // user.* and the POSIX ACLs
  std::optional<ino_t> linkedTo;                     // the reference item it is a hard link of
  bool operator==(const ItemFacts&) const = default;
};
void PrintTo(const ItemFacts& f, std::ostream* os) {
  *os << "mode " << std::oct << f.mode << std::dec << " owner " << f.uid << ":" << f.gid << " mtime " << f.mtimeNs
      << " " << f.content.size() << " bytes, " << f.attributes.size() << " attributes" << (f.linkedTo ? ", linked" : "");
}

std::map<std::string, std::string> attributesOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; size > 0 && at < size; at += ssize_t(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind("user.", 0) != 0 && name.rfind("system.posix_acl", 0) != 0) continue;
    char value[4096];
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = length >= 0 ? std::string(value, size_t(length)) : "?";
  }
  return out;
}

// Every item below `root` by its path from there; `reference`, when given, tells which
// files are hard links of its items.
std::map<std::string, ItemFacts> treeFacts(const std::string& root, const std::string& reference = {}) {
  std::map<std::string, ItemFacts> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat s{};
    EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
    ItemFacts f{s.st_mode, s.st_uid, s.st_gid, int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec, {}, {}, {}};
    const std::string relative = entry.path().lexically_relative(root).string();
    if (S_ISREG(s.st_mode)) f.content = contentOf(path);
    if (S_ISLNK(s.st_mode)) f.content = fs::read_symlink(entry.path()).string();
    f.attributes = attributesOf(path);
    struct stat r{};
    if (!reference.empty() && S_ISREG(s.st_mode) && ::lstat((reference + "/" + relative).c_str(), &r) == 0 &&
        r.st_ino == s.st_ino)
      f.linkedTo = r.st_ino;
    tree[relative] = f;
  }
  return tree;
}

// Hands each data read of a source file to `onRead` (its path and offset), which may fail it
// with a Darwin errno, throw or act on the copy; no copy by the kernel, so every file's data
// is read through it.
struct WatchedStore : macfs::LinuxStore {
  std::function<std::optional<int>(const std::string&, uint64_t)> onRead;
  macfs::Result<uint64_t> readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                                     macfs::ReadFrom from) override {
    if (onRead)
      if (std::optional<int> failure = onRead(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(), offset))
        return macfs::Failure{*failure};
    return LinuxStore::readForkAt(fd, offset, buffer, length, room, from);
  }
  macfs::Result<uint64_t> copyForkRange(int, int, uint64_t, uint64_t) override { return macfs::Failure{45}; }
};

// A threaded command the copy reports its progress to, held running until the test ends.
struct RunningCommand {
  std::shared_ptr<VLBThreadedCommandPool> pool = std::make_shared<VLBThreadedCommandPool>();
  std::promise<void> gate;
  CommandID id = pool->runCommand([g = gate.get_future().share()](CommandID, VLBThreadedCommandPool&) { g.wait(); },
                                  Value(Value::Dictionary{}), std::make_shared<int>(0));
  ~RunningCommand() {
    gate.set_value();
    pool->stop();
  }
};

// Every tick read lies 30 ticks after the one before, so every block is reported.
struct FastTicks {
  FastTicks() {
    copy::setCopyTickSource([n = std::make_shared<std::atomic<uint32_t>>(0)] { return n->fetch_add(30); });
  }
  ~FastTicks() { copy::setCopyTickSource({}); }
};

constexpr uint64_t kBuffer = 4096;

struct PooledTreeCopy : ::testing::Test {
  test::TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void SetUp() override { ASSERT_EQ(::mkdir(path("to").c_str(), 0755), 0); }

  // A record as the path form completes it; `serial` gives it a token of the caller's, which
  // keeps the walk on one thread.
  static CopyParams params(bool serial) {
    CopyParams p{};
    p.options.preserveEAs = 1;
    p.options.preserveACLs = 1;
    p.options.trackLatestDate = 1;
    p.options.recordMetadataErrors = p.options.returnMetadataErrors = 1;
    p.figures.metadataErrors = std::make_shared<Value>(Value::array());
    p.options.bufferSize = kBuffer;
    if (serial) p.options.copyToken = std::make_shared<Value>(std::string("the caller's"));
    return p;
  }
  int32_t copy(VLFileManager& fm, const std::string& from, const std::string& name, CopyParams& p) {
    return copy::copyObjectAtPath(fm, fm.store(), from, path("to"), name, p).value;
  }

  // `folders` sub-folders of `files` files each, under `levels` levels of them.
  void makeFolders(const std::string& at, int levels, int folders, int files, size_t size) {
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) writeBytes(at + "/f" + std::to_string(i), size, i);
    if (levels > 0)
      for (int i = 0; i < folders; ++i) makeFolders(at + "/d" + std::to_string(i), levels - 1, folders, files, size);
  }
};

// Three levels of three sub-folders, with files of data, of several blocks and empty ones, a hard-linked pair, links, a
// folder with a default ACL, an attribute, another owner and nanosecond dates everywhere.
void makeRichTree(const std::string& top) {
  int n = 0, seed = 0;
  std::function<void(const std::string&, int)> make = [&](const std::string& at, int level) {
    ASSERT_EQ(::mkdir(at.c_str(), 0750), 0);
    writeBytes(at + "/data", 1000 + 4096 * size_t(level) + size_t(n), n);
    writeBytes(at + "/empty", 0, 0);
    for (int i = 0; i < 8; ++i) writeBytes(at + "/block" + std::to_string(i), 4 * kBuffer, ++seed);
    ASSERT_EQ(::symlink("data", (at + "/link").c_str()), 0);
    if (level < 3)
      for (int i = 0; i < 3; ++i) make(at + "/sub" + std::to_string(i), level + 1);
    for (const char* item : {"/data", "/empty", "/link", ""}) {
      ++n;
      setTimes(at + item, 1600000000 + n, 123456789 + n);
    }
  };
  make(top, 0);
  ASSERT_EQ(::link((top + "/sub1/data").c_str(), (top + "/sub1/twin").c_str()), 0);
  ASSERT_EQ(::setxattr((top + "/sub2/sub0/data").c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(::chown((top + "/sub0/sub1/data").c_str(), 1234, 2345), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:1234:rx '" + top + "/sub2' && setfacl -m u:1234:r '" + top +
                         "/sub0/data'").c_str()),
            0);
  // The items changed above get their dates back; the folders' dates last.
  for (const char* item : {"/sub1/twin", "/sub2/sub0/data", "/sub0/sub1/data", "/sub0/data"})
    setTimes(top + item, 1700000000, 5);
  for (const char* folder : {"/sub1", "/sub2/sub0", "/sub0/sub1", "/sub2", "/sub0", ""})
    setTimes(top + folder, 1650000000, 987654321);
}

TEST_F(PooledTreeCopy, GivesTheSameTreeAndFiguresAsTheCopyWalkedByOneThread) {
  ASSERT_NO_FATAL_FAILURE(makeRichTree(path("tree")));
  auto fm = VLFileManager::create();
  // The copy of a reference tree: its unchanged files are hard-linked, not copied.
  CopyParams first = params(true);
  ASSERT_EQ(copy(*fm, path("tree"), "reference", first), 0);
  const std::string reference = path("to/reference");
  // Files copied through the record's two buffers rather than by the kernel: a buffer two
  // threads shared would mix their blocks.
  auto throughBuffers = VLFileManager::create(std::make_shared<WatchedStore>());
  struct Case {
    const char* name;
    bool withReference;
    VLFileManager& manager;
  } cases[] = {{"plain", false, *fm}, {"with a reference tree", true, *fm}, {"through the buffers", false, *throughBuffers}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("to/serial"));
    fs::remove_all(path("to/pooled"));
    std::map<bool, CopyParams> records;
    std::map<bool, std::map<std::string, ItemFacts>> trees;
    for (bool serial : {true, false}) {
      CopyParams p = params(serial);
      if (c.withReference) p.options.linkReferencePath = std::make_shared<Value>(reference);
      const std::string name = serial ? "serial" : "pooled";
      ASSERT_EQ(copy(c.manager, path("tree"), name, p), 0);
      trees[serial] = treeFacts(path("to/" + name), c.withReference ? reference : "");
      records[serial] = p;
    }
    EXPECT_EQ(trees[true].size(), 480u);
    EXPECT_EQ(trees[false], trees[true]);
    EXPECT_EQ(records[false].figures.itemsCopied, records[true].figures.itemsCopied);
    EXPECT_EQ(records[false].figures.totalDataSize, records[true].figures.totalDataSize);
    EXPECT_EQ(records[false].figures.bytesRead, records[true].figures.bytesRead);
    EXPECT_EQ(records[false].figures.bytesWritten, records[true].figures.bytesWritten);
    EXPECT_EQ(records[false].found.linkingDisabled, records[true].found.linkingDisabled);
    EXPECT_EQ(GU_CompareUTCDateTime(&records[false].figures.latestDate, &records[true].figures.latestDate), 0);
    EXPECT_EQ(*records[false].figures.metadataErrors, *records[true].figures.metadataErrors);
    if (c.withReference) {
      EXPECT_TRUE(trees[false]["sub2/sub1/data"].linkedTo) << "an unchanged file is linked";
    }
  }
}

// A tree of four sub-folders of 30 files of 16 KiB, with a read failing in one of them.
struct FailingSubFolder : PooledTreeCopy {
  std::shared_ptr<WatchedStore> store = std::make_shared<WatchedStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  void SetUp() override {
    PooledTreeCopy::SetUp();
    makeFolders(path("tree"), 2, 4, 30, 16384);
  }
};

TEST_F(FailingSubFolder, EndsWithThatFailureStartsNoFurtherFileAndLeavesNoPartOfOne) {
  for (const char* bad : {"tree/d0/d1/f7", "tree/d2/d3/f20", "tree/d3/f29"}) {
    SCOPED_TRACE(bad);
    std::map<bool, int32_t> results;
    std::map<bool, CopyParams> records;
    for (bool serial : {true, false}) {
      std::mutex mutex;
      std::map<std::thread::id, int> begunAfterFailure;  // files, by the thread that began them
      bool failed = false;
      CopyParams p = params(serial);
      // Whether the copy knows of the failure: its tasks share it.
      auto stopKnown = [&p] { return p.folderTasks && p.folderTasks->stopped(); };
      store->onRead = [&](const std::string& file, uint64_t offset) -> std::optional<int> {
        std::unique_lock lock(mutex);
        if (failed && offset == 0) {
          ++begunAfterFailure[std::this_thread::get_id()];
          // A file begun between the failure and the moment the copy knows of it waits for
          // that moment, however long the failing thread takes to get there on a busy
          // machine: from then on no thread may begin another.
          lock.unlock();
          EXPECT_TRUE(test::waitUntil(stopKnown, 60));
          return std::nullopt;
        }
        if (file != path(bad) || offset < 2 * kBuffer) return std::nullopt;
        failed = true;  // half of the file written
        return 5;       // EIO
      };
      const std::string name = serial ? "serial" : "pooled";
      results[serial] = copy(*fm, path("tree"), name, p);
      records[serial] = p;
      store->onRead = nullptr;
      // The threads running when the read failed finish at most the file each one had begun;
      // the one walking alone begins none.
      if (serial) {
        EXPECT_TRUE(begunAfterFailure.empty());
      }
      for (const auto& [thread, files] : begunAfterFailure) EXPECT_LE(files, 1);
      // Every file there is whole, under its own name.
      for (const auto& entry : fs::recursive_directory_iterator(path("to/" + name))) {
        const std::string relative = entry.path().lexically_relative(path("to/" + name)).string();
        ASSERT_TRUE(fs::exists(path("tree/" + relative))) << relative;
        if (entry.is_regular_file()) {
          EXPECT_EQ(contentOf(entry.path()), contentOf(path("tree/" + relative))) << relative;
        }
      }
      EXPECT_FALSE(fs::exists(path("to/" + name + "/" + fs::path(path(bad)).lexically_relative(path("tree")).string())));
    }
    EXPECT_NE(results[true], 0);
    EXPECT_EQ(results[false], results[true]);
    ASSERT_TRUE(records[false].failure.path);
    EXPECT_EQ(*records[false].failure.path, Value(path(bad)));
    EXPECT_EQ(records[false].failure.source, records[true].failure.source);
    EXPECT_EQ(records[false].failure.destination, records[true].failure.destination);
    fs::remove_all(path("to/serial"));
    fs::remove_all(path("to/pooled"));
  }
}

TEST_F(FailingSubFolder, ACancelThroughTheCommandEndsEveryTask) {
  RunningCommand command;
  FastTicks ticks;
  std::mutex mutex;
  std::set<std::string> started, startedAfterCancel;
  bool cancelled = false;
  store->onRead = [&](const std::string& file, uint64_t offset) -> std::optional<int> {
    std::lock_guard lock(mutex);
    if (offset != 0) return std::nullopt;
    if (cancelled) startedAfterCancel.insert(file);
    started.insert(file);
    // Cancelled among the sub-folders, past the top folder's own 30 files.
    if (!cancelled && started.size() == 60) {
      command.pool->setProperty(ThreadedCommandRecord::kAbort, command.id, Value::boolean(true));
      cancelled = true;
    }
    return std::nullopt;
  };
  CopyParams p = params(false);
  p.options.commandPool = command.pool;
  p.options.commandID = uint64_t(command.id);
  EXPECT_EQ(copy(*fm, path("tree"), "copy", p), kUserCanceledErr);
  store->onRead = nullptr;
  EXPECT_TRUE(cancelled);
  EXPECT_LE(startedAfterCancel.size(), 5u) << "each thread ends at its next check";
}

TEST_F(FailingSubFolder, AnExceptionInATaskEndsTheCopyWithTheExceptionCodeAndIsLogged) {
  test::ConsoleCapture console;
  // Every sub-folder throws at its first file: some of them on the pool's workers.
  store->onRead = [&](const std::string& file, uint64_t) -> std::optional<int> {
    if (file.find("/d") != std::string::npos && file.ends_with("/f3")) throw std::runtime_error("store failed");
    return std::nullopt;
  };
  CopyParams p = params(false);
  EXPECT_EQ(copy(*fm, path("tree"), "copy", p), copy::kExceptionCaughtErr);
  store->onRead = nullptr;
  const size_t logged = console.linesContaining("<Error:> Exception in VLCoreFileCopy - main: store failed").size();
  EXPECT_GE(logged, 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Stack trace: ").size(), logged);
}

// Two tasks failing one after the other, the first one a level deeper or beside the second:
// the folder's record ends with the first failure's code, path and side (the reply's "8",
// "S", "Q" and "R"), and the second one's is not reported.
TEST(FolderTasks, TheFirstOfTwoFailingTasksIsTheCopysFailureWithItsPathAndSide) {
  auto fm = VLFileManager::create();
  for (bool firstNested : {false, true}) {
    SCOPED_TRACE(firstNested ? "the first a level deeper" : "side by side");
    CopyParams p{};
    p.options.sourceManager = p.options.destinationManager = fm;
    p.options.bufferSize = kBuffer;
    p.folderTasks = std::make_shared<copy::FolderTasks>();
    std::atomic<bool> secondRunning{false}, secondFailed{false};
    auto failWith = [](int32_t code, bool source, const char* path) {
      return copy::CopyStatus::failed(code, source ? copy::CopySide::Source : copy::CopySide::Destination).naming(path);
    };
    // The first failure waits for the second task to run, so that both fail.
    auto failFirst = [&] {
      EXPECT_TRUE(test::waitUntil([&] { return secondRunning.load(); }, 60));
      return failWith(-36, true, "/from/d0/f");
    };
    auto added = copy::copyFoldersOnPool(2, p, [&](size_t i, CopyParams& child) -> copy::CopyStatus {
      if (i == 1) {
        secondRunning = true;
        EXPECT_TRUE(test::waitUntil([&] { return child.folderTasks->stopped(); }, 60));
        ++child.figures.itemsCopied;
        secondFailed = true;
        return failWith(-34, false, "/to/d1/f");
      }
      if (!firstNested) return failFirst();
      auto nested = copy::copyFoldersOnPool(
          2, child, [&](size_t j, CopyParams&) { return j == 0 ? failFirst() : copy::CopyStatus(); });
      child.figures.add(nested.value);
      return std::move(nested.status);
    });
    EXPECT_TRUE(secondFailed);
    const CopyFailure& failure = added.status.failure();
    EXPECT_EQ(failure.code, -36);
    ASSERT_TRUE(failure.path);
    EXPECT_EQ(*failure.path, Value("/from/d0/f"));
    EXPECT_TRUE(failure.source);
    EXPECT_FALSE(failure.destination);
    EXPECT_EQ(added.value.itemsCopied, 1) << "what a task copied before it failed still counts";
  }
}

// On xfs the copy's threads stay within the processors the process may run on: with one,
// one worker beside the folder's own thread, and the tree copied whole.
TEST_F(PooledTreeCopy, OntoXfsKeepsItsWorkersWithinTheProcessorsItMayRunOn) {
  test::LoopVolume volume("xfs");
  if (!volume.ready()) GTEST_SKIP() << "no xfs volume (needs root)";
  const std::string tree = (volume / "tree").string(), to = (volume / "to").string();
  ASSERT_NO_FATAL_FAILURE(makeFolders(tree, 1, 6, 3, 5000));
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto fm = VLFileManager::create();
  CopyParams p = params(false);
  const int32_t code = copy::copyObjectAtPath(*fm, fm->store(), tree, to, "copy", p).value;
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(copy::FolderTaskPool::withinProcessors().startedWorkers(), 1u);
  // Every item, with its mode and bytes.
  auto items = [](const std::string& root) {
    std::map<std::string, std::pair<mode_t, std::string>> out;
    for (const auto& [name, f] : treeFacts(root)) out[name] = {f.mode, f.content};
    return out;
  };
  EXPECT_EQ(items(to + "/copy"), items(tree));
}

// Folders of a tree wait for tasks below them only: with one worker, busy or not, nested
// groups end, their tasks run on the waiting thread.
TEST(FolderTaskPool, NestedGroupsEndWithOneWorkerAndStartNoThreadBeforeTheFirstTask) {
  copy::FolderTaskPool pool(1);
  EXPECT_EQ(pool.startedWorkers(), 0u);
  std::atomic<int> ran{0};
  std::function<void(int)> walk = [&](int level) {
    ++ran;
    if (level == 0) return;
    copy::FolderTaskPool::Group group(pool);
    for (int i = 0; i < 3; ++i) group.add([&, level] { walk(level - 1); });
    group.wait();
  };
  walk(4);
  EXPECT_EQ(ran, 1 + 3 + 9 + 27 + 81);
  EXPECT_EQ(pool.startedWorkers(), 1u);
}

}  // namespace
