// labels: unit
// The escalating removal's logic over an in-memory store: which attempt decides, what the
// repair passes change, when "/bin/rm" runs and the one code a removal leaves; and the
// threaded removal's command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../memory_store.h"
#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/removal.h"

using namespace ha;
using macfs::ItemKind;

namespace {

bool called(const test::MemoryStore& store, const std::string& call) {
  return std::find(store.calls.begin(), store.calls.end(), call) != store.calls.end();
}
size_t countOf(const test::MemoryStore& store, const std::string& prefix) {
  return size_t(std::count_if(store.calls.begin(), store.calls.end(),
                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

struct RemovalCase {
  const char* name;
  bool asRoot;
  std::function<void(test::MemoryStore&)> tree;  // what stands at /t
  int systemToolStatus;
  bool result;
  int32_t code;
  bool systemToolRan;
};

const RemovalCase kRemovals[] = {
    {"a plain file goes at the first attempt", true, [](auto& s) { s.add("/t", ItemKind::File); }, 0, true, 0, false},
    // The passes clear the flag; the third attempt removes the tree.
    {"a tree with a locked file", true,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/a", ItemKind::Directory).add("/t/a/locked", ItemKind::File);
       s.flagWords["/t/a/locked"] = macfs::kUserImmutable;
     },
     0, true, 0, false},
    // Pass 1 opens the folder and stops; pass 2 lists its contents.
    {"a folder of mode 000 with files", true,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/x", ItemKind::File).add("/t/sub", ItemKind::Directory);
       s.add("/t/sub/y", ItemKind::File).setMode("/t", 0).setMode("/t/sub", 0);
       s.flagWords["/t/sub/y"] = macfs::kSystemImmutable;
     },
     0, true, 0, false},
    // Unlocking is enough for a file; nothing else is tried on it.
    {"a locked plain file", false,
     [](auto& s) {
       s.add("/t", ItemKind::File);
       s.flagWords["/t"] = macfs::kUserImmutable;
     },
     0, true, 0, false},
    // An ordinary user cannot clear the system flag: the second attempt's errno decides.
    {"a file that stays", false,
     [](auto& s) {
       s.add("/t", ItemKind::File);
       s.flagWords["/t"] = macfs::kSystemImmutable;
     },
     0, false, kDarwinEPERM, false},
    // The folder survives every attempt, so "/bin/rm" runs, and its exit status is the code.
    {"a folder rm cannot remove", false,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/stuck", ItemKind::File);
       s.flagWords["/t/stuck"] = macfs::kSystemImmutable;
     },
     1, false, 1, true},
    {"a folder only rm removes", false,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/stuck", ItemKind::File);
       s.flagWords["/t/stuck"] = macfs::kSystemImmutable;
     },
     0, true, 0, true},
    {"nothing there", true, [](auto&) {}, 0, false, kDarwinENOENT, false},
};

TEST(RemoveFileAtPath, EscalatesUntilTheItemIsGoneAndLeavesOneCode) {
  for (const auto& c : kRemovals) {
    SCOPED_TRACE(c.name);
    test::MemoryStore store;
    store.asRoot = c.asRoot;
    store.systemToolStatus = c.systemToolStatus;
    c.tree(store);
    auto fm = VLFileManager::create();
    auto outcome = ops::removeFileAtPath(*fm, store, "/t");
    EXPECT_EQ(outcome.value, c.result);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(c.code));
    EXPECT_EQ(called(store, "rm /t"), c.systemToolRan);
    if (c.code != kDarwinENOENT) {
      EXPECT_EQ(store.contains("/t"), !c.result);
    }
  }
}

// Root clears every flag; an ordinary user clears only the owner's sixteen bits, and a
// folder missing owner bits is opened to 0700 with its set-ID and sticky bits dropped, which
// stays so when the removal fails after all.
TEST(RemoveFileAtPath, RepairsStayAppliedWhenTheRemovalStillFails) {
  test::MemoryStore store;
  store.systemToolStatus = 1;
  store.add("/t", ItemKind::Directory).add("/t/stuck", ItemKind::File).setMode("/t", 03500);
  store.flagWords["/t/stuck"] = macfs::kSystemImmutable | macfs::kUserHidden;
  auto fm = VLFileManager::create();
  auto outcome = ops::removeFileAtPath(*fm, store, "/t");
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(store.permissions("/t"), 0700u);
  EXPECT_EQ(store.flagWords["/t/stuck"], macfs::kSystemImmutable);
  EXPECT_TRUE(called(store, "removeAcl /t/stuck"));

  test::MemoryStore asRoot;
  asRoot.asRoot = true;
  asRoot.add("/t", ItemKind::Directory).add("/t/locked", ItemKind::File);
  asRoot.flagWords["/t/locked"] = macfs::kSystemImmutable | macfs::kUserHidden;
  EXPECT_TRUE(ops::removeFileAtPath(*fm, asRoot, "/t").value);
  EXPECT_TRUE(called(asRoot, "chflags /t/locked 0"));
}

// A folder that every pass makes readable anew is walked at most 256 times before the last
// attempt.
TEST(RemoveFileAtPath, MakesAtMostTheLimitOfRepairPasses) {
  struct NeverReadable : test::MemoryStore {
    macfs::Status changeMode(const std::string& path, uint32_t) override {
      calls.push_back("chmod " + path);
      return macfs::Done{};  // the mode never changes, so the folder is marked again each pass
    }
  } store;
  store.asRoot = true;
  store.systemToolStatus = 0;
  store.add("/t", ItemKind::Directory).add("/t/x", ItemKind::File).setMode("/t", 0);
  auto fm = VLFileManager::create();
  EXPECT_TRUE(ops::removeFileAtPath(*fm, store, "/t").value);
  EXPECT_EQ(countOf(store, "chmod /t"), size_t(ops::kMaxRepairPasses));
  EXPECT_TRUE(called(store, "rm /t"));
}

struct ThreadedRemoval : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm;
  void SetUp() override {
    store->asRoot = true;
    fm = VLFileManager::create(store);
  }
};

// A removal that succeeds within the wait answers the negated ID with "ECODE" 0; one that
// fails answers the positive ID, whose status is the removal's code. Either way the calling
// thread's last error was cleared on entry.
TEST_F(ThreadedRemoval, AnswersTheWaitsIDAndStoresTheCode) {
  store->add("/t", ItemKind::File);
  fm->setLastError(-909);
  CommandID done = ops::asyncRemoveFileAtPath(*fm, std::string("/t"));
  ASSERT_LT(done, 0);
  EXPECT_EQ(fm->getProperty(ThreadedCommandRecord::kErrorCode, done), Value(int32_t(0)));
  EXPECT_EQ(fm->getProperty(ThreadedCommandRecord::kArgs, done),
            Value::dictionary({{"VLFM_src_path", Value("/t")}}));
  EXPECT_FALSE(store->contains("/t"));
  EXPECT_EQ(fm->lastError(), 0);

  fm->setLastError(-909);
  CommandID failed = ops::asyncRemoveFileAtPath(*fm, std::string("/missing"));
  ASSERT_GT(failed, 0);
  EXPECT_EQ(fm->statusForCommand(failed), kDarwinENOENT);
  EXPECT_EQ(fm->lastError(), 0);

  // Without a path the arguments are empty and the removal names no item.
  CommandID none = ops::asyncRemoveFileAtPath(*fm, std::nullopt);
  EXPECT_EQ(fm->getProperty(ThreadedCommandRecord::kArgs, none), Value::dictionary());
  EXPECT_EQ(fm->statusForCommand(none), kDarwinENOENT);
}

}  // namespace
