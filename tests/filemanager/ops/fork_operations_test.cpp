// labels: integration
// Fork operations over real files: keeping a file's tail, the process-wide allocation
// switch, streamed writes, and the resource forks a session leaves open stored when it ends
// (or a full volume's refusal reported by the close).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/file_tail.h"
#include "filemanager/ops/forks.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

// Reads the whole file in binary. A path that can't be opened gives an empty string, so callers
// compare with the expected text and don't rely on an error.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are destroyed in reverse order, so the manager goes first, then this reference to the
// store, and the directory with the real files last.
struct Files {
  test::TempDir dir;
  std::shared_ptr<macfs::LinuxStore> store = std::make_shared<macfs::LinuxStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  std::string make(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned. An existing file of that name is truncated, which lets a test
    // reuse one name.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  macfs::ItemRef ref(const std::string& path) { return store->referenceForPath(path).value(); }
};

TEST(ForkOperations, AssertFileSizeKeepsTheTail) {
  Files f;
  std::string big(600 * 1024, 'a');
  // A repeating alphabet makes head and tail distinguishable: byte 307200 is 'k' (307200 % 26 =
  // 10), while the file begins with 'a'.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  struct Row {
    std::string text;
    uint64_t size;
    // Size 4 keeps the last four bytes of ten. Size 20 exceeds the file and leaves it whole.
    std::string left;
  } rows[] = {{"0123456789", 4, "6789"}, {"0123456789", 20, "0123456789"}, {big, 300 * 1024, big.substr(300 * 1024)}};
  for (const auto& row : rows) {
    const std::string path = f.make("log", row.text);
    EXPECT_EQ(ops::AssertFileSize(*f.fm, *f.store, path, row.size).value, 0);
    EXPECT_EQ(contents(path), row.left);
  }
  // Forks opened while trimming must be closed again, also for the file that needed no trimming.
  EXPECT_TRUE(f.fm->openForks().numbers().empty());
}

TEST(ForkOperations, AllocationTakingOver30SecondsSwitchesAllocationOffForTheProcess) {
  Files f;
  const std::string path = f.make("file", "");
  const int16_t fork = ops::openForkInFile(*f.fm, *f.store, f.ref(path), ops::dataForkName(), 3).value;
  // Two successive readings give 131 and 162, a difference of 31 that passes the limit of 30.
  double now = 100;
  ops::setAllocationClock([&] { return now += 31; });  // each look at the clock: 31 s later
  // The slow allocation itself still succeeds with the full 1048576 bytes; only later calls are
  // affected.
  auto first = ops::allocateFork(*f.fm, *f.store, fork, 0, 0, 0, 1 << 20);
  EXPECT_EQ(first.leaves, ops::LastError::code(0));
  EXPECT_EQ(first.value, uint64_t(1) << 20);
  EXPECT_TRUE(ops::forkAllocationDisabled());
  // Another manager: noErr at once, nothing allocated.
  Files g;
  const std::string other = g.make("file", "");
  const int16_t otherFork = ops::openForkInFile(*g.fm, *g.store, g.ref(other), ops::dataForkName(), 3).value;
  auto later = ops::allocateFork(*g.fm, *g.store, otherFork, 0, 0, 0, 1 << 20);
  EXPECT_EQ(later.leaves, ops::LastError::code(0));
  EXPECT_EQ(later.value, 0u);
  // The clock holds a reference to the local variable above, so it must be removed before this
  // test returns.
  ops::setAllocationClock(nullptr);
}

TEST(ForkOperations, StreamedWritesGoToTheOneDesignatedFork) {
  Files f;
  const std::string path = f.make("file", "");
  EXPECT_EQ(ops::writeStreamedFork(*f.fm, *f.store, Bytes{1}).leaves, ops::LastError::code(ops::kNotOpenErr));
  const int16_t fork = ops::openForkInFile(*f.fm, *f.store, f.ref(path), ops::dataForkName(), 3).value;
  EXPECT_EQ(ops::designateForkForStreamedIO(*f.fm, *f.store, fork).value, 0);
  // A second designation is refused even for the fork that already holds the role.
  EXPECT_EQ(ops::designateForkForStreamedIO(*f.fm, *f.store, fork).value, kStreamedForkIORefusedErr);
  for (const char* piece : {"abc", "def"})
    EXPECT_EQ(ops::writeStreamedFork(*f.fm, *f.store, Bytes(piece, piece + 3)).value, 3u);
  // Neither write gave an offset, so the second continued at byte 3. The fork is still open here,
  // so the bytes reach the file without a close.
  EXPECT_EQ(contents(path), "abcdef");
  EXPECT_EQ(ops::closeFork(*f.fm, *f.store, fork).value, 0);
  // Zero means that no fork is designated; closing the designated fork must clear it.
  EXPECT_EQ(f.fm->streamedFork().load(), 0);
}

TEST(ForkOperations, ResourceForkLeftOpenIsStoredWhenTheSessionEnds) {
  Files f;
  const std::string path = f.make("file", "data");
  const int16_t fork = ops::openResourceForkInFile(*f.fm, *f.store, f.ref(path), 3).value;
  ASSERT_NE(fork, 0);
  EXPECT_EQ(ops::writeFork(*f.fm, *f.store, fork, 0, 1, Bytes{'r', 's', 'r', 'c'}).value, 4u);
  // Releasing the manager without closing the fork ends the session. The store is held separately
  // and can still be asked.
  f.fm.reset();
  auto stored = f.store->resourceForkValue(macfs::Item::atPath(path), macfs::LinkMode::Link);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (Bytes{'r', 's', 'r', 'c'}));
}

TEST(ForkOperations, CloseReportsAFullVolumeAndLeavesTheOldFork) {
  HA_REQUIRE_ROOT();
  test::LoopVolume v("ext4");
  ASSERT_TRUE(v.ready());
  auto store = std::make_shared<macfs::LinuxStore>();
  auto fm = VLFileManager::create(store);
  const std::string path = (v / "file").string();
  std::ofstream(path) << "data";
  ASSERT_TRUE(store->setResourceForkValue(macfs::Item::atPath(path), Bytes{1, 2, 3}, macfs::LinkMode::Link));
  // dd writes until the volume is full and then fails; the trailing true keeps the shell's status
  // at 0. The old fork was stored before this, while there was room.
  ASSERT_EQ(std::system(("dd if=/dev/zero of='" + (v / "rest").string() + "' bs=64k >/dev/null 2>&1; true").c_str()), 0);
  const int16_t fork = ops::openResourceForkInFile(*fm, *store, store->referenceForPath(path).value(), 3).value;
  ASSERT_NE(fork, 0);
  // All 8388608 bytes are accepted although no space is left, so the failure first shows at the
  // close.
  EXPECT_EQ(ops::writeFork(*fm, *store, fork, 0, 1, Bytes(8 << 20, 9)).value, uint64_t(8 << 20));
  EXPECT_EQ(ops::closeFork(*fm, *store, fork).value, -34);  // dskFulErr
  auto stored = store->resourceForkValue(macfs::Item::atPath(path), macfs::LinkMode::Link);
  ASSERT_TRUE(stored && *stored);
  // A failed store must not replace or shorten the earlier three bytes.
  EXPECT_EQ(**stored, (Bytes{1, 2, 3}));
}

}  // namespace
