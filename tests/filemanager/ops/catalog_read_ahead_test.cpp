// labels: unit concurrency
// Bulk reads whose next batches' facts are read on the iterator's own thread: the same
// batches as plain reads while the caller goes on reading names and making references; an
// iterator closed while its thread still reads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
  uint64_t open() {
    auto it = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));
    EXPECT_EQ(it.value.code, 0);
    return it.value.iterator;
  }
  BulkCatalogResult read(uint64_t iterator, bool ahead) {
    BulkWants wants = kWholeFolder;
    wants.readAhead = ahead;
    return getBulkCatalogInfo(*fm, *store, kEveryField, iterator, nullptr, wants).value;
  }
};

TEST_F(ReadAheadFolder, GivesEveryBatchAsPlainReadsDo) {
  fill(1500);
  const uint64_t plain = open(), ahead = open();
  for (int call = 0;; ++call) {
    ASSERT_LT(call, 200);
    auto want = read(plain, false), got = read(ahead, true);
    ASSERT_EQ(got.code, want.code);
    ASSERT_EQ(got.count, want.count);
    EXPECT_EQ(got.posixNames, want.posixNames);
    EXPECT_EQ(got.refs, want.refs);
    for (uint32_t i = 0; i < got.count; ++i) EXPECT_EQ(got.metadata[i].status.inode, want.metadata[i].status.inode);
    if (got.code == kNoMoreItemsErr) break;
  }
  EXPECT_EQ(closeIterator(*fm, *store, plain).value, 0);
  EXPECT_EQ(closeIterator(*fm, *store, ahead).value, 0);
}

TEST_F(ReadAheadFolder, ClosingWhileTheThreadReadsEndsIt) {
  fill(3000);
  const uint64_t iterator = open();
  ASSERT_EQ(read(iterator, true).code, 0);  // the next batches are being read now
  EXPECT_EQ(closeIterator(*fm, *store, iterator).value, 0);
}

}  // namespace
