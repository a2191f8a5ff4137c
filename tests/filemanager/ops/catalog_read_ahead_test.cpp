// labels: unit concurrency
// Bulk reads whose next batches' facts are read on the iterator's own thread: the same
// batches as plain reads while the caller goes on reading names and making references; a
// caller that comes for facts not yet read reads the rest itself, each entry read once; an
// iterator closed while its thread still reads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/catalog_bulk.h"
#include "support/temp_dir.h"

using namespace ha;
using namespace ha::ops;

namespace {

constexpr uint32_t kEveryField = 0x2FFFF;
constexpr BulkWants kWholeFolder{.records = true, .refs = true, .names = false, .refsOfOtherItems = true,
                                 .posixNames = true, .metadata = true};

struct ReadAheadFolder : ::testing::Test {
  test::TempDir dir;
  std::string folder = (dir / "many").string();
  std::shared_ptr<macfs::Store> store = macfs::linuxStore();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);

  void fill(int count) {
    std::filesystem::create_directory(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder + "/" + std::to_string(i)) << i;
  }
  uint64_t open(VLFileManager& m, macfs::Store& s) {
    auto it = openIteratorForFolder(m, s, *s.referenceForPath(folder));
    EXPECT_EQ(it.value.code, 0);
    return it.value.iterator;
  }
  uint64_t open() { return open(*fm, *store); }
  BulkCatalogResult read(uint64_t iterator, bool ahead) { return read(*fm, *store, iterator, ahead); }
  static BulkCatalogResult read(VLFileManager& m, macfs::Store& s, uint64_t iterator, bool ahead) {
    BulkWants wants = kWholeFolder;
    wants.readAhead = ahead;
    return getBulkCatalogInfo(m, s, kEveryField, iterator, nullptr, wants).value;
  }
  // Reads the whole folder plainly and, batch by batch beside it, reading ahead through `m`
  // and `s`: both give the same batches.
  void expectReadAheadGivesThePlainBatches(VLFileManager& m, macfs::Store& s) {
    const uint64_t plain = open(), ahead = open(m, s);
    for (int call = 0;; ++call) {
      ASSERT_LT(call, 200);
      auto want = read(plain, false), got = read(m, s, ahead, true);
      ASSERT_EQ(got.code, want.code);
      ASSERT_EQ(got.count, want.count);
      EXPECT_EQ(got.posixNames, want.posixNames);
      EXPECT_EQ(got.refs, want.refs);
      for (uint32_t i = 0; i < got.count; ++i) EXPECT_EQ(got.metadata[i].status.inode, want.metadata[i].status.inode);
      if (got.code == kNoMoreItemsErr) break;
    }
    EXPECT_EQ(closeIterator(*fm, *store, plain).value, 0);
    EXPECT_EQ(closeIterator(m, s, ahead).value, 0);
  }
};

TEST_F(ReadAheadFolder, GivesEveryBatchAsPlainReadsDo) {
  fill(1500);
  expectReadAheadGivesThePlainBatches(*fm, *store);
}

// The machine's store, whose thread reading ahead stops at its first entry until the caller
// has read one itself meanwhile (or half a minute has gone by, which fails the test): both
// threads then read entries of one run at the same time.
struct HeldReadAheadStore : macfs::LinuxStore {
  std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable callerRead;
  bool held = false, callerReadWhileHeld = false;
  std::map<std::string, int> reads;  // of the entries of the read-ahead runs, by name
  std::set<std::thread::id> readers;

  macfs::EntryFacts entryFacts(macfs::FolderCursor& cursor, const std::string& folder, const std::string& name,
                               macfs::EntryWants wants) override {
    {
      std::unique_lock lock(mutex);
      ++reads[name];
      readers.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() == caller) {
        callerReadWhileHeld = callerReadWhileHeld || held;
        callerRead.notify_all();
      } else if (!held) {
        held = true;
        callerRead.wait_for(lock, std::chrono::seconds(30), [&] { return callerReadWhileHeld; });
      }
    }
    return LinuxStore::entryFacts(cursor, folder, name, wants);
  }
};

TEST_F(ReadAheadFolder, ACallerComingBeforeTheFactsAreReadReadsTheRestWithTheThreadEachEntryOnce) {
  fill(1500);
  auto held = std::make_shared<HeldReadAheadStore>();
  auto heldManager = VLFileManager::create(held);
  expectReadAheadGivesThePlainBatches(*heldManager, *held);
  std::lock_guard lock(held->mutex);
  EXPECT_TRUE(held->callerReadWhileHeld) << "the caller waited for the thread instead of reading with it";
  EXPECT_EQ(held->readers.size(), 2u);
  for (const auto& [name, count] : held->reads) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(held->reads.size(), 1500u);
}

TEST_F(ReadAheadFolder, ClosingWhileTheThreadReadsEndsIt) {
  fill(3000);
  const uint64_t iterator = open();
  ASSERT_EQ(read(iterator, true).code, 0);  // the next batches are being read now
  EXPECT_EQ(closeIterator(*fm, *store, iterator).value, 0);
}

}  // namespace
