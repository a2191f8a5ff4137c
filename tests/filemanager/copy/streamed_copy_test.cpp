// labels: integration
// Copies and verifications through two managers' tasks, in this process, between an ext4
// and an xfs image: one manager stands for a back end that streams its file I/O (or for
// another agent), and the copied tree is checked with the system's own tools.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "filemanager/copy/copy_with_params.h"
#include "filemanager/copy/fork_fixture.h"
#include "filemanager/copy/metadata_copy.h"
#include "filemanager/copy/streamed_copy.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/tasks/aggregate_task.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

using namespace ha;
using namespace ha::test;
namespace fs = std::filesystem;

namespace {

// A back end that moves its items only through its tasks, or that is another agent.
class TestManager : public VLFileManager {
 public:
  TestManager(std::shared_ptr<macfs::Store> store, bool streams, bool agent)
      : VLFileManager(PassKey{}, std::move(store)), streams_(streams), agent_(agent) {}
  bool requiresStreamedFileIO() const override { return streams_; }
  bool isHalvoAgentCompatible() const override { return agent_; }

 private:
  const bool streams_, agent_;
};

std::shared_ptr<VLFileManager> connected(std::shared_ptr<VLFileManager> fm) {
  fm->connect();
  return fm;
}
std::shared_ptr<VLFileManager> testManager(bool streams, bool agent,
                                           std::shared_ptr<macfs::Store> store = macfs::linuxStore()) {
  return connected(std::make_shared<TestManager>(std::move(store), streams, agent));
}

constexpr uid_t kFolderOwner = 4321;
// What the oracle says of a copy of the whole test tree that equals it.
const std::string kAlike = "8 items alike\n";

void setAttribute(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << p << " " << name;
}

// The delegate of a copy: `onReport` decides at each report whether to abort or pause.
struct Delegate : VLCopyProgressDelegate {
  std::function<void(uint64_t bytes, Delegate&)> onReport;
  std::function<void()> whilePaused;
  bool abort = false, pause = false;
  int pausePolls = 0;
  bool completedBlockCopy(uint64_t bytes) override {
    if (onReport) onReport(bytes, *this);
    return abort || pause;
  }
  bool abortFileCopy() override { return abort; }
  bool skipFileCopy() override { return false; }
  bool pauseFileCopy() override {
    if (!pause) return false;
    if (++pausePolls > 1) {
      if (whilePaused) whilePaused();
      pause = false;  // the second look ends the pause
    }
    return pause;
  }
};

// Aborts, or skips, once bytes have moved.
struct StoppingDelegate : VLCopyProgressDelegate {
  explicit StoppingDelegate(bool skip) : skip_(skip) {}
  bool completedBlockCopy(uint64_t bytes) override { return moved_ = moved_ || bytes > 0; }
  bool abortFileCopy() override { return moved_ && !skip_; }
  bool skipFileCopy() override { return moved_ && skip_; }
  bool pauseFileCopy() override { return false; }

 private:
  const bool skip_;
  bool moved_ = false;
};

// A source tree on ext4 and a destination folder (owned by kFolderOwner) on xfs.
struct Volumes {
  Volumes() {
    if (!source.ready() || !destination.ready()) return;
    tree = source / "tree";
    folder = destination / "dest";
    fs::create_directories(tree / "sub" / "deeper");
    writeFile(tree / "a", patternBytes(300001));
    setAttribute(tree / "a", "user.com.apple.ResourceFork", patternBytes(700));
    setAttribute(tree / "a", "user.note", "first file");
    ::chmod((tree / "a").c_str(), 0640);
    writeFile(tree / "sub" / "b", patternBytes(1300000));
    // Sorted before the other files: an empty file ends a hash chain, and one at the end of
    // the walk would leave the tree without a content hash.
    writeFile(tree / "sub" / "0empty", "");
    writeFile(tree / "sub" / "deeper" / "c", "c");
    setAttribute(tree / "sub", "user.folder", "a folder's own");
    fs::create_symlink("a", tree / "ln");
    fs::create_directory(folder);
    ::chown(folder.c_str(), kFolderOwner, kFolderOwner);
  }
  bool ready() const { return source.ready() && destination.ready(); }
  // What the oracle says of the tree and its copy `name`.
  // `owner`: whom every copied item must belong to.
  std::string differences(const std::string& name, uid_t owner = kFolderOwner) const {
    return commandOutput(std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR +
                         "/tests/filemanager/copy/streamed_tree_oracle.py' '" + tree.string() + "' '" +
                         (folder / name).string() + "' " + std::to_string(owner) + " " + std::to_string(owner));
  }
  // Both forks of every file, and the link's text.
  static constexpr uint64_t kTreeBytes = 300001 + 700 + 1300000 + 1 + 1;

  LoopVolume source{"ext4", 64 << 20};
  LoopVolume destination{"xfs"};
  fs::path tree, folder;
};

// The two managers of a streamed copy: the source a session's own, the destination one that
// streams its file I/O.
struct StreamedCopy : Volumes {
  StreamedCopy() {
    params.options.sourceManager = sourceManager;
    params.options.destinationManager = destinationManager;
  }
  int32_t copy(const std::string& name) {
    return copy::copyObjectAtPath(*sourceManager, sourceManager->store(), tree.string(), folder.string(), name, params)
        .value;
  }
  std::shared_ptr<VLFileManager> sourceManager = connected(VLFileManager::create());
  std::shared_ptr<VLFileManager> destinationManager = testManager(true, false);
  CopyParams params;
};

TEST(StreamedCopy, ATreeWithBothForksAttributesAndLinksArrivesWhole) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  t.params.options.timeReads = t.params.options.timeWrites = 1;
  ASSERT_EQ(t.copy("copied"), 0);
  EXPECT_EQ(t.differences("copied"), kAlike);
  // Counters of the transfer: every item, and both forks' bytes on each side.
  EXPECT_EQ(t.params.figures.itemsCopied, 8);
  EXPECT_EQ(t.params.figures.bytesRead, Volumes::kTreeBytes);
  EXPECT_EQ(t.params.figures.bytesWritten, Volumes::kTreeBytes);
  EXPECT_GT(t.params.figures.readTime, 0);
  // No task is left behind on either side.
  for (auto& fm : {t.sourceManager, t.destinationManager})
    for (int64_t n = 1; n <= 2; ++n) EXPECT_EQ(fm->taskDispatcher()->task(n), nullptr);
  // The other way round, the source streaming, lands the same.
  std::swap(t.params.options.sourceManager, t.params.options.destinationManager);
  ASSERT_EQ(copy::copyObjectAtPath(*t.sourceManager, t.sourceManager->store(), t.tree.string(), t.folder.string(),
                                   "again", t.params)
                .value,
            0);
  EXPECT_EQ(t.differences("again"), kAlike);
  // A name already taken is the save task's error, the existing item untouched.
  std::swap(t.params.options.sourceManager, t.params.options.destinationManager);
  EXPECT_EQ(t.copy("copied"), -48);
  EXPECT_EQ(t.differences("copied"), kAlike);
}

TEST(StreamedCopy, ADelegatesPauseHoldsTheLoadTask) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  writeFile(t.tree / "sub" / "b", patternBytes(6 << 20));
  auto delegate = std::make_shared<Delegate>();
  bool pausedOnce = false;
  std::optional<Value> probedWhilePaused;
  delegate->onReport = [&](uint64_t bytes, Delegate& d) {
    if (bytes > 0 && !pausedOnce) pausedOnce = d.pause = true;
  };
  delegate->whilePaused = [&] {
    // The source's only task is the load task (number 1); held, it hands out no data.
    auto answer = t.sourceManager->taskDispatcher()->probeTask(1, {});
    if (answer) probedWhilePaused = answer->value;
  };
  t.params.options.uiDelegate = delegate;
  ASSERT_EQ(t.copy("copied"), 0);
  ASSERT_TRUE(probedWhilePaused);
  tasks::DiscreteTaskArguments held(probedWhilePaused->dictionaryValue());
  EXPECT_EQ(held.taskStatus(), 1);
  EXPECT_FALSE(held.taskData());
  EXPECT_EQ(t.differences("copied"), kAlike);
}

TEST(StreamedCopy, AnAbortOrSkipEndsBothTasksAndLeavesThePartialCopy) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  struct Case {
    bool skip;
    int32_t expected;
  };
  for (const Case c : {Case{false, -128}, Case{true, -912}}) {
    const std::string name = c.skip ? "skipped" : "aborted";
    auto delegate = std::make_shared<StoppingDelegate>(c.skip);
    t.params.options.uiDelegate = delegate;
    EXPECT_EQ(t.copy(name), c.expected) << name;
    EXPECT_TRUE(fs::exists(t.folder / name)) << name;
  }
  for (int64_t n = 1; n <= 2; ++n) {
    EXPECT_EQ(t.sourceManager->taskDispatcher()->task(n), nullptr);
    EXPECT_EQ(t.destinationManager->taskDispatcher()->task(n), nullptr);
  }
}

TEST(StreamedCopy, AMissingSourceFailsWithoutMakingAnything) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  t.tree = t.source / "none";
  EXPECT_EQ(t.copy("copied"), 2);  // the load task's ENOENT
  EXPECT_FALSE(fs::exists(t.folder / "copied"));
}

// How the source tree changes once the preflight has counted its 8 items, and how many
// items are streamed then.
//   - gone: a file leaves;
//   - added: a folder of three files comes. The tree's own item ends the stream, so the
//     count is reached inside the tree with items still to come, in any order of the walk.
struct TreeChange {
  const char* what;
  std::function<bool(const fs::path& tree)> change;  // whether it was made
  uint32_t streamed;
};
const TreeChange kTreeChanges[] = {
    {"gone", [](const fs::path& tree) { return fs::remove(tree / "sub" / "deeper" / "c"); }, 7},
    {"added",
     [](const fs::path& tree) {
       if (!fs::create_directory(tree / "new")) return false;
       for (const char* name : {"1", "2", "3"}) writeFile(tree / "new" / name, patternBytes(1 << 20));
       return true;
     },
     12},
};

TEST(StreamedCopy, AnItemGoneOrAddedSinceThePreflightEndsTheCopyWithoutOrWithIt) {
  HA_REQUIRE_ROOT();
  for (const TreeChange& c : kTreeChanges) {
    SCOPED_TRACE(c.what);
    StreamedCopy t;
    ASSERT_TRUE(t.ready());
    // Once the preflight has counted, and before the load task is released, the tree changes.
    auto delegate = std::make_shared<Delegate>();
    bool changed = false;
    delegate->onReport = [&](uint64_t, Delegate&) {
      if (changed) return;
      auto answer = t.sourceManager->taskDispatcher()->probeTask(1, {});  // held: hands out nothing
      if (answer && answer->value &&
          tasks::DiscreteTaskArguments(answer->value->dictionaryValue()).taskPreflightComplete())
        changed = c.change(t.tree);
    };
    t.params.options.uiDelegate = delegate;
    ASSERT_EQ(t.copy("copied"), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(t.differences("copied"), std::to_string(c.streamed) + " items alike\n");
    EXPECT_EQ(t.params.figures.itemsCopied, int32_t(c.streamed));
  }
}

// The same at the save task, driven piece by piece. After each piece it is told the
// preflight's count again, as a copy's empty pieces tell it.
//   - gone: it has made every item streamed and waits for the one counted when the lower
//     count arrives; it ends with what it made;
//   - added: it takes the items still to come after the count was reached.
TEST(StreamedCopy, ASaveEndsWhenToldTheStreamedCountAndNotBefore) {
  HA_REQUIRE_ROOT();
  using Answer = std::optional<VLFileManagerDiscreteTaskDispatcher::Answer>;
  auto arguments = [](const Answer& a) {
    return a && a->value ? std::optional(tasks::DiscreteTaskArguments(a->value->dictionaryValue())) : std::nullopt;
  };
  auto countOf = [](uint32_t n) {
    tasks::DiscreteTaskArguments a;
    a.setTaskItemCount(n);
    return a;
  };
  for (const TreeChange& c : kTreeChanges) {
    SCOPED_TRACE(c.what);
    StreamedCopy t;
    ASSERT_TRUE(t.ready());
    auto& load = *t.sourceManager->taskDispatcher();
    auto& save = *t.destinationManager->taskDispatcher();
    const auto loadTask =
        load.beginTask(t.sourceManager, "load",
                       tasks::DiscreteTaskRequest{t.source.mountPoint().string(), std::vector<std::string>{"tree"}},
                       nullptr)
            .value;
    ASSERT_TRUE(loadTask);
    std::optional<tasks::DiscreteTaskArguments> counted;
    ASSERT_TRUE(waitUntil(
        [&] { return (counted = arguments(load.probeTask(*loadTask, {}))) && counted->taskPreflightComplete(); }, 60));
    ASSERT_EQ(counted->taskItemCount(), 8u);
    ASSERT_TRUE(c.change(t.tree));

    const Value initial = countOf(8).value();
    const auto saveTask = save.beginTask(t.destinationManager, "save",
                                         tasks::DiscreteTaskRequest{t.folder.string(), std::nullopt}, &initial)
                              .value;
    ASSERT_TRUE(saveTask);
    tasks::DiscreteTaskArguments release;
    release.setTaskShouldUnPause(true);
    std::optional<tasks::DiscreteTaskArguments> piece, saved;
    uint32_t streamed = 0;
    bool saving = true;  // the save still answers
    auto probeSave = [&](const tasks::DiscreteTaskArguments& a) {
      saved = arguments(save.probeTask(*saveTask, a));
      saving = saved && saved->taskStatus() == VLFileManagerDiscreteTask::kRunning;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
          if (!(piece = arguments(load.probeTask(*loadTask, release)))) return true;
          streamed = piece->taskProcessedCount();
          if (!saving) return false;
          probeSave(*piece);
          if (saving) probeSave(countOf(8));
          return false;
        },
        60));
    EXPECT_EQ(streamed, c.streamed);
    if (saving) {
      // Every streamed item made, and a moment for the save to begin waiting for another.
      ASSERT_TRUE(waitUntil(
          [&] {
            probeSave({});
            return !saving || saved->taskProcessedCount() == c.streamed;
          },
          60));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(waitUntil(
          [&] {
            probeSave(countOf(c.streamed));
            return !saving;
          },
          60))
          << "the save still waits for an item gone";
    }
    EXPECT_EQ(save.probeTask(*saveTask, {})->leaves.value(), 0);
    save.endTask(*saveTask);
    load.endTask(*loadTask);
    EXPECT_EQ(t.differences("tree"), std::to_string(c.streamed) + " items alike\n");
  }
}

TEST(StreamedCopy, TwoManagersOfOneKindAnswerAStop) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  t.params.options.sourceManager = testManager(true, false);
  EXPECT_EQ(t.copy("copied"), -27);
  EXPECT_FALSE(fs::exists(t.folder / "copied"));
}

TEST(StreamedVerify, EqualTreesAgreeAndOneChangedByteDiffers) {
  HA_REQUIRE_ROOT();
  StreamedCopy t;
  ASSERT_TRUE(t.ready());
  t.params.options.verifyCopy = 1;
  ASSERT_EQ(t.copy("copied"), 0);
  auto verify = [&](const fs::path& source, const std::string& name) {
    return copy::VLStreamedVerifyItemTopLevel(source.string(), t.folder.string(), name, t.params).code();
  };
  EXPECT_EQ(verify(t.tree, "copied"), 0);

  // With the verified totals asked for, the counters are what both sides aggregated.
  const auto aggregated = tasks::aggregateItems(t.sourceManager, t.source.mountPoint().string(), {"tree"},
                                                tasks::AggregateOptions{true, false, false});
  ASSERT_EQ(aggregated.status, 10);
  t.params.options.reportVerifiedTotals = 1;
  t.params.figures.bytesRead = t.params.figures.bytesWritten = t.params.figures.bytesCopied = 0;
  EXPECT_EQ(verify(t.tree, "copied"), 0);
  EXPECT_EQ(t.params.figures.bytesRead, aggregated.size);
  EXPECT_EQ(t.params.figures.bytesWritten, aggregated.size);
  EXPECT_EQ(t.params.figures.bytesCopied, aggregated.size);
  EXPECT_EQ(t.params.figures.itemsCopied, int32_t(aggregated.count));

  // Two empty folders agree.
  fs::create_directory(t.source / "void");
  fs::create_directory(t.folder / "void");
  EXPECT_EQ(verify(t.source / "void", "void"), 0);

  // One byte more or less is a difference, and so is a missing copy.
  std::string bytes = readFile(t.folder / "copied" / "sub" / "b");
  bytes[654321] = char(bytes[654321] + 1);
  writeFile(t.folder / "copied" / "sub" / "b", bytes);
  EXPECT_EQ(verify(t.tree, "copied"), -1403);
  EXPECT_EQ(verify(t.tree, "nothing"), 2);
  for (auto& fm : {t.sourceManager, t.destinationManager})
    for (int64_t n = 1; n <= 12; ++n) EXPECT_EQ(fm->taskDispatcher()->task(n), nullptr) << n;
}

// A tree copy between a session's manager and another agent's, verified by content hash.
struct HashVerifiedCopy : Volumes {
  HashVerifiedCopy() {
    params.options.preserveEAs = 1;
    // Every byte through the store's writes, where the test can change one.
    for (auto& fm : {sourceManager, destinationManager})
      fm->updateSettings([](VLFileManager::Settings& s) { s.kernelCopy = false; });
    params.options.sourceManager = sourceManager;
    params.options.destinationManager = destinationManager;
    params.options.verifyCopy = 1;
  }
  int32_t copy(const std::string& name) {
    return copy::copyObjectAtPath(*sourceManager, sourceManager->store(), tree.string(), folder.string(), name, params)
        .value;
  }
  std::shared_ptr<WatchedStore> destinationStore = std::make_shared<WatchedStore>();
  std::shared_ptr<VLFileManager> sourceManager = testManager(false, true);
  std::shared_ptr<VLFileManager> destinationManager = connected(VLFileManager::create(destinationStore));
  CopyParams params;
};

TEST(HashVerifiedCopy, AWholeTreeOrEachFileIsVerifiedAndADifferenceFailsTheCopy) {
  HA_REQUIRE_ROOT();
  HashVerifiedCopy t;
  ASSERT_TRUE(t.ready());
  fs::create_directory(t.folder / "reference");
  ASSERT_EQ(t.copy("whole"), 0);
  EXPECT_TRUE(t.params.options.verifyByHash);
  EXPECT_EQ(t.differences("whole", 0), kAlike);  // a tree copy keeps the source's owners
  t.params.options.linkReferencePath = std::make_shared<Value>((t.folder / "reference").string());
  EXPECT_EQ(t.copy("each"), 0);
  EXPECT_EQ(t.differences("each", 0), kAlike);

  // One byte of the large file ("sub/b", the only one written in blocks of 1 MiB) changes
  // on its way to the disk.
  t.destinationStore->corruptWrite = [](uint64_t offset, std::vector<uint8_t>& bytes) {
    if (offset == 0 && bytes.size() >= 1000000) bytes[99999] ^= 1;
  };
  // Verified file by file, the copy stops at that file and keeps what it made.
  EXPECT_EQ(t.copy("each-bad"), -1403);
  ASSERT_TRUE(t.params.failure.path);
  EXPECT_EQ(t.params.failure.path->stringValue(), (t.folder / "each-bad" / "sub" / "b").string());
  EXPECT_TRUE(fs::exists(t.folder / "each-bad"));
  // Verified whole, the copied tree is removed.
  t.params.options.linkReferencePath.reset();
  EXPECT_EQ(t.copy("whole-bad"), -1403);
  EXPECT_FALSE(fs::exists(t.folder / "whole-bad"));
}

// A store whose items take no extended attributes.
struct AttributeRefusingStore : WatchedStore {
  macfs::Status setAttribute(const macfs::Item&, const std::string&, const Bytes&, macfs::LinkMode) override {
    return macfs::Failure{45};
  }
};

TEST(CopyExtendedAttributesAndACLs, CopiesWhatItIsAskedForInOrder) {
  HA_REQUIRE_ROOT();
  TempDir dir;
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  writeFile(from, "x");
  writeFile(to, "y");
  setAttribute(from, "user.color", "blue");
  setAttribute(to, "user.keep", "mine");
  ASSERT_EQ(std::system(("setfacl -m u:1234:r '" + from.string() + "'").c_str()), 0);
  auto attributes = [](const fs::path& p) {
    return commandOutput("getfattr -d -m '^user\\.' --absolute-names '" + p.string() + "' | grep -v '^#'");
  };
  auto src = connected(VLFileManager::create());
  auto dst = connected(VLFileManager::create());
  // The list as the client reads it.
  auto acl = [&](const fs::path& p) { return ops::getAccessControlList(*dst, dst->store(), p, false).value.text; };
  const auto sourceList = acl(from);
  ASSERT_TRUE(sourceList);

  EXPECT_EQ(copy::CopyExtendedAttributesAndACLs(*src, from, *dst, to, true, false, false, false).code(), 0);
  EXPECT_EQ(attributes(to), "user.keep=\"mine\"\n\n");
  EXPECT_EQ(acl(to), std::nullopt);

  auto refusing = connected(VLFileManager::create(std::make_shared<AttributeRefusingStore>()));
  EXPECT_EQ(copy::CopyExtendedAttributesAndACLs(*src, from, *refusing, to, false, false, true, true).code(), -32022);
  EXPECT_EQ(acl(to), std::nullopt);  // the list is not tried after the attributes failed

  EXPECT_EQ(copy::CopyExtendedAttributesAndACLs(*src, from, *dst, to, true, false, true, true).code(), 0);
  EXPECT_EQ(attributes(to), "user.color=\"blue\"\n\n");
  EXPECT_EQ(acl(to), sourceList);
}

}  // namespace
