// labels: unit
// The manager's observer operations over the in-memory store, whose watches report what the
// test says happened: which observers the rooted and exact forms reach, what pausing keeps
// back, the hold-off of reports from beneath a deep folder, and the pool's thread coming
// and going with its observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "filemanager/core/file_manager.h"
#include "filemanager/observers/file_system_observer.h"
#include "filemanager/observers/file_system_observer_pool.h"
#include "filemanager/observers/observer_notifications.h"
#include "filemanager/ops/observers.h"
#include "platform/run_loop.h"
#include "../memory_store.h"

using namespace ha;

namespace {

using Clock = std::chrono::steady_clock;

// Drives the observer operations against one MemoryStore that the manager and the operations
// share, so a change reported through store->watches reaches an observer's flags by way of the
// pool's own thread. That thread works at its own pace, so the tests poll with eventually, which
// asks every 20 ms and gives up after 20 seconds unless told otherwise. Changes made through
// inform are read back at once, without polling. Observers are added through the fixture, whose
// identifiers are the keys for reading and clearing flags.
bool eventually(const std::function<bool()>& done, double seconds = 20) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct ObserverOperations : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);

  // Expects code 0 for whatever path is given, an unwatchable one included, and answers an empty
  // string if no identifier came back.
  std::string add(const std::string& path, bool deep = false) {
    auto o = ops::addFileSystemObserverForPathDeep(*fm, *store, path, deep);
    EXPECT_EQ(o.leaves, ops::LastError::code(0));
    return o.value.identifier.value_or("");
  }
  // Reading does not clear: flags read as 0x08 are still there to be joined by a later 0x20.
  uint32_t flags(const std::string& id) { return ops::testFileSystemObserverChanges(*fm, *store, id).value.flags; }
  // Sorted so that a test can compare with a literal list whatever order the snapshot has.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& o : fm->fileSystemObservers().snapshot()) out.push_back(o->monitoredPath());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ObserverOperations, RootedRemovalTakesWholeComponentsOnly) {
  for (const char* p : {"/Volumes/A", "/Volumes/A/x", "/Volumes/AB", "/Volumes/AB/x", "/Volumes"}) add(p);
  // The path is given with a trailing slash and still takes /Volumes/A itself along with
  // /Volumes/A/x. /Volumes/AB shares only the text, not the component, and stays.
  EXPECT_TRUE(ops::removeFileSystemObserverRootedByPath(*fm, *store, std::string("/Volumes/A/")).value);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/Volumes", "/Volumes/AB", "/Volumes/AB/x"}));
  EXPECT_FALSE(ops::removeFileSystemObserverRootedByPath(*fm, *store, std::nullopt).value);
  EXPECT_EQ(paths().size(), 3u);
}

TEST_F(ObserverOperations, InformReachesExactPathsOrWithBit31EverythingBeneath) {
  const std::string a = add("/v/a"), ax = add("/v/a/x"), ab = add("/v/ab"), paused = add("/v/a/y");
  (void)ops::pauseFileSystemObserverForPath(*fm, *store, std::string("/v/a/y"));
  struct Case {
    const char* path;
    uint32_t word;
    std::vector<uint32_t> expected;  // a, ax, ab, paused
  };
  // Both cases run on the same observers, so their flags add up: a holds 0x08 from the first and
  // gains 0x20 from the second, making 0x28, while ax has only the second's 0x20. Bit 31 chooses
  // the reach and is not recorded. The paused observer lies beneath /v/a and still reads 0.
  for (const Case& c : {Case{"/v/a", 0x08, {0x08, 0, 0, 0}}, Case{"/v/a", 0x80000020u, {0x28, 0x20, 0, 0}}}) {
    SCOPED_TRACE(c.word);
    (void)ops::informFileSystemObserverForPath(*fm, *store, std::string(c.path), c.word);
    EXPECT_EQ((std::vector<uint32_t>{flags(a), flags(ax), flags(ab), flags(paused)}), c.expected);
  }
  // Clearing answers the flags as they were.
  EXPECT_EQ(ops::clearFileSystemObserverChanges(*fm, *store, a).value.flags, 0x28u);
  EXPECT_EQ(flags(a), 0u);
}

TEST_F(ObserverOperations, APausedObserverKeepsItsChangesForItsResumption) {
  const std::string id = add("/v/file");
  (void)ops::pauseFileSystemObserverForPath(*fm, *store, std::string("/v/file"));
  store->watches->report("/v/file", 0x08);
  // Two passes drain the report and read nothing into the paused observer.
  const size_t drained = store->watches->drains();
  // Without this wait the 0 below could merely mean that the thread had not come round to the
  // report yet.
  ASSERT_TRUE(eventually([&] { return store->watches->drains() >= drained + 2; }));
  EXPECT_EQ(flags(id), 0u);
  (void)ops::resumeFileSystemObserverForPath(*fm, *store, std::string("/v/file"));
  // No second report is made, so the 0x08 can only be the one that arrived during the pause.
  EXPECT_TRUE(eventually([&] { return flags(id) == 0x08; }));
}

TEST_F(ObserverOperations, AReportFromBeneathWithinTheHoldOffWaitsForItInsteadOfBeingDropped) {
  const std::string id = add("/v/tree", true);
  store->watches->report("/v/tree/a/b/new", 0);
  ASSERT_TRUE(eventually([&] { return flags(id) == 0x02; }));
  // Taken once the poll has seen the flag, which may be some 20 ms after it was set. The measured
  // wait can therefore come out a little shorter than the real one, and the bound below leaves
  // room for that.
  const auto seen = Clock::now();
  (void)ops::clearFileSystemObserverChanges(*fm, *store, id);
  // The flags were cleared just before, so the next 0x02 has to come from this report.
  store->watches->report("/v/tree/a/other", 0);
  ASSERT_TRUE(eventually([&] { return flags(id) == 0x02; }));
  EXPECT_GE(Clock::now() - seen, std::chrono::milliseconds(4300));
}

TEST_F(ObserverOperations, ThePoolThreadEndsAfterItsLastObserverAndReturnsWithTheNext) {
  const auto& pool = fm->fileSystemObserverPool();
  EXPECT_FALSE(pool->isObserving());
  const std::string id = add("/v/file");
  EXPECT_TRUE(pool->isObserving());
  (void)ops::removeFileSystemObserver(*fm, *store, id);
  // The thread ends in its own time after the removal, hence the poll; the watches are counted
  // only once it has gone.
  EXPECT_TRUE(eventually([&] { return !pool->isObserving() && pool->observers().empty(); }));
  EXPECT_EQ(store->watches->liveWatches(), 0u);
  add("/v/other");
  EXPECT_TRUE(pool->isObserving());
}

TEST_F(ObserverOperations, EachRecordedChangeIsAnnouncedOnTheMainRunLoop) {
  const std::string id = add("/v/file");
  std::vector<std::string> heard;
  // The listener runs on the main run loop, which this test turns on its own thread, so heard
  // needs no lock.
  const uint64_t listener = addObserverChangeListener([&](const std::shared_ptr<VLFFileSystemObserver>& o) {
    EXPECT_TRUE(RunLoop::main().isCurrentThread());
    heard.push_back(o->identifier());
  });
  store->watches->report("/v/file", 0x02);
  // At most 200 turns of 0.1 s, about 20 seconds, ending as soon as something is heard.
  for (int i = 0; i < 200 && heard.empty(); ++i) RunLoop::main().runFor(0.1);
  // The listener holds heard by reference and has to go before heard does.
  removeObserverChangeListener(listener);
  EXPECT_EQ(heard, std::vector<std::string>{id});
}

TEST_F(ObserverOperations, AnUnwatchablePathHasAnIdentifierAndReadsNothing) {
  store->watches->unwatchable.insert("/v/gone");
  const std::string id = add("/v/gone");
  EXPECT_FALSE(id.empty());
  (void)ops::informFileSystemObserverForPath(*fm, *store, std::string("/v/gone"), 0x02);
  EXPECT_EQ(flags(id), 0x02u);  // inform reaches it; the file system never does
  EXPECT_EQ(flags("no such observer"), 0u);
}

}  // namespace
