// labels: unit
// The background delete's operation on a folder tree in /tmp, run on the test's thread:
// the counts of the counting pass and of the deletion, packages and FIFOs, and a folder
// swapped for a link between its look-up and its listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/delete_task.h"
#include "filemanager/memory_store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder and manager. The operation is built directly and not
// begun through a dispatcher, so the caller of main() is the thread that does the deleting and can
// check the result as soon as main() returns.
struct DeleteOperation : ::testing::Test {
  ha::test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  std::string at(const std::string& name) const { return (dir / name).string(); }
  void file(const std::string& name, const std::string& content) { std::ofstream(at(name)) << content; }
  // Item names are relative to the temporary folder, which is passed as the base folder.
  std::shared_ptr<VLFileManagerAsyncDelete> deletion(std::vector<std::string> items) {
    return std::make_shared<VLFileManagerAsyncDelete>(fm, dir.path().string(), std::move(items));
  }
  // Runs the operation through the counting pass and the hold to its end.
  static void runReleased(VLFileManagerAsyncDelete& op) {
    // main() occupies the calling thread and holds after the counting pass until setPaused(false),
    // so the release has to come from a second thread. Waiting for preflightComplete() first makes
    // sure that the hold is lifted only once the totals have been counted.
    std::thread releaser([&] {
      while (!op.preflightComplete()) std::this_thread::yield();
      op.setPaused(false);
    });
    op.main();
    // The thread's lambda refers to op, so it is joined before the caller can let go of the
    // operation.
    releaser.join();
  }
};

TEST_F(DeleteOperation, CountsEverythingThenRemovesEverythingPackagesOnce) {
  // The tree holds a package with a folder and a file inside, a plain file, a link and a pipe. A
  // second pipe is an item in its own right, so pipes are met both inside the walk and at its
  // start.
  fs::create_directories(at("tree/Thing.app/Contents"));
  file("tree/one", "12345");
  file("tree/Thing.app/Contents/Info", "abc");
  ASSERT_EQ(::mkfifo(at("tree/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("toppipe").c_str(), 0644), 0);
  fs::create_symlink("one", at("tree/link"));

  auto op = deletion({"tree", "toppipe"});
  runReleased(*op);
  // tree, one, Thing.app, Contents, Info, pipe, link; toppipe.
  EXPECT_EQ(op->totalItemCount(), 8u);
  // Contents and Info count as items but are hidden behind Thing.app, so 8 items leave 6 to
  // display.
  EXPECT_EQ(op->totalDisplayItemCount(), 6u) << "the package's contents are not displayed";
  EXPECT_EQ(op->totalDataSize(), 5u + 3u + 3u) << "files, the link's text, pipes' nothing";
  EXPECT_EQ(op->processedItemCount(), 8u);
  EXPECT_EQ(op->processedDisplayItemCount(), 6u);
  EXPECT_EQ(op->processedDataSize(), 11u);
  EXPECT_EQ(op->percentComplete(), 100.0);
  EXPECT_EQ(op->lastError(), std::nullopt);
  // symlink_status looks at the entry itself and does not follow links, so a link left behind
  // would still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("toppipe"))));
}

TEST_F(DeleteOperation, AFolderSwappedForALinkBeforeItsListingGoesAsTheLink) {
  fs::create_directories(at("tree/sub"));
  file("tree/sub/inner", "i");
  fs::create_directories(at("outside"));
  file("outside/keep", "k");
  auto op = deletion({"tree"});
  // Without the counting pass there is no hold either, so main() runs to its end with no second
  // thread to release it.
  op->skipPreflight = true;
  // The hook is called with a folder's path just before that folder is listed. It acts on the path
  // ending in /sub alone; the size test comes first because size() - 4 would wrap around for a
  // shorter path.
  op->beforeListingFolder = [&](const std::string& path) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, "/sub") != 0) return;
    // The rename comes first to free the name tree/sub for the link. From here on that path leads
    // to outside, though it was a real folder when the operation looked it up.
    fs::rename(at("tree/sub"), at("moved"));
    fs::create_directory_symlink(at("outside"), at("tree/sub"));
  };
  op->main();
  EXPECT_EQ(op->lastError(), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
  // Had the listing gone through the link, keep would have been deleted as a child of tree/sub.
  EXPECT_TRUE(fs::exists(at("outside/keep")));
  EXPECT_TRUE(fs::exists(at("moved/inner"))) << "the folder moved away is out of the walk";
}

TEST_F(DeleteOperation, MissingItemsFailWithTheirCodeAndTheFirstFailureStands) {
  file("present", "p");
  // The missing item comes first on purpose: the run must carry on to remove present, and that
  // later success must not clear the error.
  auto op = deletion({"missing", "present"});
  op->skipPreflight = true;
  op->main();
  ASSERT_TRUE(op->lastError());
  EXPECT_EQ(op->lastError()->domain(), ha::kOSStatusErrorDomain);
  EXPECT_EQ(op->lastError()->code(), ha::kDarwinENOENT);
  EXPECT_FALSE(fs::exists(at("present")));
}

TEST_F(DeleteOperation, CancellingDuringTheHoldRemovesNothing) {
  file("kept", "k");
  auto op = deletion({"kept"});
  // Cancelling only after the counting pass catches the operation in its hold, before any removal.
  // No one calls setPaused(false) here, so the cancellation alone has to make main() return.
  std::thread canceller([&] {
    while (!op->preflightComplete()) std::this_thread::yield();
    op->cancel();
  });
  op->main();
  canceller.join();
  ASSERT_TRUE(op->lastError());
  EXPECT_EQ(op->lastError()->code(), ha::kCocoaUserCancelledError);
  EXPECT_TRUE(fs::exists(at("kept")));
}

// Uses a store in memory that records its calls as text, so the order of removals can be checked,
// which a look at the disk afterwards could not show.
TEST(DeleteOperationInMemory, EachFolderGoesAfterEverythingInIt) {
  auto store = std::make_shared<ha::test::MemoryStore>();
  store->add("/t", ha::macfs::ItemKind::Directory)
      .add("/t/tree", ha::macfs::ItemKind::Directory)
      .add("/t/tree/one", ha::macfs::ItemKind::File)
      .add("/t/tree/sub", ha::macfs::ItemKind::Directory)
      .add("/t/tree/sub/two", ha::macfs::ItemKind::File);
  auto fm = VLFileManager::create(store);
  VLFileManagerAsyncDelete op(fm, "/t", {"tree"});
  op.skipPreflight = true;
  op.main();
  std::vector<std::string> removals;
  // The prefix "remove entry " is 13 characters long, so substr(13) leaves just the path.
  for (const auto& call : store->calls)
    if (call.rfind("remove entry ", 0) == 0) removals.push_back(call.substr(13));
  // The folder sub follows its file two, and tree comes last, after both one and sub. A folder
  // removed any earlier would not be empty yet.
  EXPECT_EQ(removals, (std::vector<std::string>{"/t/tree/one", "/t/tree/sub/two", "/t/tree/sub", "/t/tree"}));
  // Matches the four removals; the base folder /t is not an item and is not counted.
  EXPECT_EQ(op.processedItemCount(), 4u);
}

// A locked item is unlocked and its ACL dropped, then removed. One that stays locked (an
// ordinary user cannot clear the system flag) fails the task with its code even though the
// item after it goes.
TEST(DeleteOperationInMemory, ARefusedRemovalIsRepairedOnceAndTheFirstFailureStands) {
  // The two runs differ only in asRoot, which decides whether the system flag can be cleared.
  for (bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "root" : "ordinary user");
    auto store = std::make_shared<ha::test::MemoryStore>();
    store->asRoot = asRoot;
    store->add("/t", ha::macfs::ItemKind::Directory)
        .add("/t/locked", ha::macfs::ItemKind::File)
        .add("/t/free", ha::macfs::ItemKind::File);
    store->flagWords["/t/locked"] = ha::macfs::kSystemImmutable;
    auto fm = VLFileManager::create(store);
    VLFileManagerAsyncDelete op(fm, "/t", {"locked", "free"});
    op.skipPreflight = true;
    op.main();
    EXPECT_FALSE(store->contains("/t/free"));
    // Root gets the locked item removed, while for an ordinary user it must still be there.
    EXPECT_EQ(store->contains("/t/locked"), !asRoot);
    // Checked in both runs: the repair is attempted for an ordinary user too, even though the
    // removal fails in the end.
    EXPECT_NE(std::find(store->calls.begin(), store->calls.end(), "removeAcl /t/locked"), store->calls.end());
    if (asRoot) {
      EXPECT_EQ(op.lastError(), std::nullopt);
    } else {
      ASSERT_TRUE(op.lastError());
      EXPECT_EQ(op.lastError()->domain(), ha::kCocoaErrorDomain);
      EXPECT_EQ(op.lastError()->code(), ha::kDarwinEPERM);
    }
  }
}

}  // namespace
