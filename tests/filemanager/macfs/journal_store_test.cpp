// labels: unit
// The change journal's store in a folder of /tmp: IDs that only grow across reopening and
// lost reservations, torn and damaged files, and the size bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "filemanager/macfs/journal_store.h"
#include "support/temp_dir.h"

using namespace ha;
using macfs::JournalRecord;
using macfs::JournalStore;

namespace {

std::vector<std::string> paths(const std::vector<JournalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.path);
  return out;
}

std::filesystem::path onlySegment(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind("segment-", 0) == 0) return e.path();
  return {};
}

TEST(JournalStore, KeepsRecordsAndContinuesAboveTheReservedIDsWhenReopened) {
  test::TempDir dir;
  const auto folder = (dir / "journal").string();
  std::string uuid;
  uint64_t second = 0;
  {
    auto store = JournalStore::open(folder, {1 << 20, 16});
    ASSERT_TRUE(store);
    uuid = store->uuid();
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(store->append(macfs::kJournalMustRescan, "/"), 1u);
    second = store->append(0, "/a/b");
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(store->lastID(), 2u);
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }  // a stop that never says how many of the 16 reserved IDs were used, as kill -9 does
  auto store = JournalStore::open(folder, {1 << 20, 16});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->uuid(), uuid);
  const auto records = store->recordsBetween(0, store->lastID());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].flags, macfs::kJournalMustRescan);
  EXPECT_EQ(paths(records), (std::vector<std::string>{"/", "/a/b"}));
  const uint64_t next = store->append(0, "/c");
  EXPECT_GT(next, 16u);  // above the whole reserved block
  EXPECT_EQ(paths(store->recordsBetween(second, next)), std::vector<std::string>{"/c"});
  EXPECT_EQ(store->oldestRetained(), 1u);
}

// A batch of records takes consecutive IDs across a reservation's end, is read back in
// order after reopening, and is refused whole (no ID handed out to any of it) when one path
// is too long.
TEST(JournalStore, ABatchTakesConsecutiveIDsAndIsKeptInOrder) {
  test::TempDir dir;
  const auto folder = (dir / "journal").string();
  std::vector<std::pair<uint32_t, std::string>> batch;
  for (int i = 0; i < 40; ++i) batch.emplace_back(i % 3 ? 0 : macfs::kJournalMustRescan, "/b/" + std::to_string(i));
  {
    auto store = JournalStore::open(folder, {1 << 20, 16});
    ASSERT_EQ(store->append(0, "/first"), 1u);
    EXPECT_EQ(store->appendAll(batch), 41u);
    int error = -1;
    EXPECT_EQ(store->appendAll({{0, "/fine"}, {0, std::string(macfs::kJournalMaxPathBytes + 1, 'x')}}, &error), 0u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(store->lastID(), 41u);
    EXPECT_EQ(store->appendAll({}), 41u);
  }
  auto store = JournalStore::open(folder, {1 << 20, 16});
  const auto records = store->recordsBetween(1, 41);
  ASSERT_EQ(records.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(records[i].id, 2 + i);
    EXPECT_EQ(std::make_pair(records[i].flags, records[i].path), batch[i]);
  }
}

TEST(JournalStore, CutsATornRecordOffAndStartsAnewOnADamagedHeader) {
  test::TempDir dir;
  const auto folder = (dir / "journal").string();
  std::string uuid;
  {
    auto store = JournalStore::open(folder);
    uuid = store->uuid();
    store->append(0, "/kept");
    store->append(0, "/torn");
  }
  const auto segment = onlySegment(folder);
  std::filesystem::resize_file(segment, std::filesystem::file_size(segment) - 3);
  {
    auto store = JournalStore::open(folder);
    EXPECT_EQ(store->uuid(), uuid);
    EXPECT_EQ(paths(store->recordsBetween(0, store->lastID())), std::vector<std::string>{"/kept"});
    EXPECT_GT(store->append(0, "/after"), 2u);
    EXPECT_EQ(paths(store->recordsBetween(0, store->lastID())), (std::vector<std::string>{"/kept", "/after"}));
  }
  std::fstream(dir / "journal" / "header", std::ios::in | std::ios::out | std::ios::binary).seekp(10).put('#');
  auto store = JournalStore::open(folder);
  ASSERT_TRUE(store);
  EXPECT_NE(store->uuid(), uuid);
  EXPECT_TRUE(store->recordsBetween(0, ~0ull).empty());
  EXPECT_EQ(store->append(0, "/new"), 1u);
}

TEST(JournalStore, DropsTheOldestSegmentsPastTheSizeBoundAndSaysFromWhereRecordsAreKept) {
  test::TempDir dir;
  const auto folder = (dir / "journal").string();
  const uint64_t bound = 4096;
  auto store = JournalStore::open(folder, {bound, 64});
  for (int i = 0; i < 400; ++i) store->append(0, "/folder/file-" + std::to_string(i));
  EXPECT_LE(store->bytesOnDisk(), bound);
  const uint64_t oldest = store->oldestRetained();
  EXPECT_GT(oldest, 1u);
  const auto kept = store->recordsBetween(oldest - 1, store->lastID());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front().id, oldest);
  EXPECT_EQ(kept.back().path, "/folder/file-399");
  store.reset();
  store = JournalStore::open(folder, {bound, 64});
  EXPECT_EQ(store->oldestRetained(), oldest);
  EXPECT_EQ(store->recordsBetween(0, store->lastID()).size(), kept.size());
}

// While the header cannot say that the oldest records are gone, their segments stay: a
// later open must still find every record the header on disk promises.
TEST(JournalStore, KeepsTheSegmentsOfDroppedRecordsWhileTheHeaderCannotBeWritten) {
  test::TempDir dir;
  const auto folder = dir / "journal";
  auto store = JournalStore::open(folder.string(), {4096, 100000});  // one reservation for all
  ASSERT_NE(store->append(0, "/folder/first"), 0u);
  const auto first = onlySegment(folder);
  ASSERT_FALSE(first.empty());
  // A folder with something in it in the header's place: no header can be written.
  std::filesystem::remove(folder / "header");
  std::filesystem::create_directories(folder / "header" / "in-the-way");
  for (int i = 0; i < 400; ++i) ASSERT_NE(store->append(0, "/folder/file-" + std::to_string(i)), 0u);
  EXPECT_GT(store->oldestRetained(), 1u);  // the records are dropped from memory all the same
  EXPECT_TRUE(std::filesystem::exists(first));
}

}  // namespace
