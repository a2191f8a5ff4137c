// labels: unit concurrency
// The fork copy over real files with a watched destination: where each block is written,
// when a queued write's failure is seen, the room a large fork needs, the kernel's copy
// handing over to the blocks, holes, and the progress checkpoint.
#include "filemanager/copy/fork_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include <future>
#include <thread>

#include "base/threaded_command_pool.h"
#include "base/threaded_command_record.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/copy/fork_fixture.h"
#include "support/gate.h"

using namespace ha;
using namespace ha::test;

namespace {

// Runs whole fork copies over real temporary files and checks them three ways: the bytes that
// arrived, the transfers each watched store logged, and the figures left in the record. A test
// sets its hooks and options on a CopySides first, then calls copyPattern or the copy itself, and
// reads the logs once the copy is over or known to be held back. The later tests also replace the
// tick source, which is shared state outside the record, to decide when a progress checkpoint is
// due. Sizes are given in blocks of P bytes, so 2 * P + 5 means two full blocks and a short one.
constexpr uint64_t P = 64 * 1024;
// The store's failures carry Darwin error numbers, so the hooks answer with these constants rather
// than the host's own errno macros.
constexpr int kDarwinENOSPC = 28;
constexpr int kDarwinEXDEV = 18;

// Copies `size` pattern bytes from "src" to a new "dst" through VLCopyItemsForks.
ha::copy::CopyStatus copyPattern(CopySides& s, uint64_t size) {
  writeFile(s.path("src"), patternBytes(size));
  // The copy is told the fork's length through the record, so this must match the file just
  // written.
  s.params.at.dataForkSize = size;
  return VLCopyItemsForks(s.path("src"), s.path("dst"), s.params, false, true);
}

// Keeps the log's order within one kind. Reads and queued writes may come from two threads, so
// their order relative to each other is not something a test can rely on.
std::vector<WatchedStore::Transfer> ofKind(const std::vector<WatchedStore::Transfer>& all, char kind) {
  std::vector<WatchedStore::Transfer> out;
  for (const auto& t : all)
    if (t.kind == kind) out.push_back(t);
  return out;
}

// The thread id logged with each transfer shows which way a block went. With P + 1 bytes, block 0
// is written elsewhere while the one-byte block 1 is read, and block 1 is then written by the
// caller, as nothing is left to read meanwhile. Synchronous writes keep all the blocks on the
// caller.
TEST(ForkCopy, WritesOnTheQueueOnlyWhileAnotherBlockFollows) {
  struct Case {
    uint64_t size;
    bool synchronousWrites;
    std::vector<bool> writtenHere;  // per block, in order: written on the calling thread
  } cases[] = {
      {P, false, {true}},
      {P + 1, false, {false, true}},
      {3 * P, false, {false, false, true}},
      {3 * P, true, {true, true, true}},
  };
  for (const auto& c : cases) {
    // A new pair of sides for each case starts the logs and the figures from zero.
    CopySides s(P);
    s.params.options.synchronousWrites = c.synchronousWrites;
    ASSERT_EQ(copyPattern(s, c.size).code(), 0);
    EXPECT_EQ(readFile(s.path("dst")), patternBytes(c.size));
    auto writes = ofKind(s.destinationStore->transfers(), 'w');
    // This has to stop the test on a mismatch, since the loop below indexes writtenHere by the
    // number of writes.
    ASSERT_EQ(writes.size(), c.writtenHere.size()) << c.size;
    for (size_t i = 0; i < writes.size(); ++i) {
      // Writes are logged as they begin, so matching offsets also show that no block overtook an
      // earlier one.
      EXPECT_EQ(writes[i].offset, i * P);
      EXPECT_EQ(writes[i].thread == std::this_thread::get_id(), c.writtenHere[i])
          << "size " << c.size << " block " << i;
    }
    EXPECT_EQ(s.params.figures.bytesRead, c.size);
    EXPECT_EQ(s.params.figures.bytesWritten, c.size);
    EXPECT_EQ(s.params.figures.bytesCopied, c.size);
  }
}

TEST(ForkCopy, AQueuedWriteFailureIsSeenAfterTheNextBlockIsRead) {
  CopySides s(P);
  // Fails block 1 of five, which leaves later blocks that must not be touched. The store's 28
  // comes back from the copy as -34, charged to the destination.
  s.destinationStore->failWrite = [](uint64_t offset) { return offset == P ? kDarwinENOSPC : 0; };
  const auto copied = copyPattern(s, 5 * P);
  EXPECT_EQ(copied.code(), -34);
  EXPECT_TRUE(copied.metDestination());
  EXPECT_FALSE(copied.metSource());
  // Block 1 was queued, block 2 read while it failed, then the copy stopped.
  std::vector<uint64_t> reads;
  for (const auto& t : ofKind(s.sourceStore->transfers(), 'r')) reads.push_back(t.offset);
  EXPECT_EQ(reads, (std::vector<uint64_t>{0, P, 2 * P}));
  // A write is logged before its hook can fail it, so the two are block 0 and the failed block 1.
  EXPECT_EQ(ofKind(s.destinationStore->transfers(), 'w').size(), 2u);
}

TEST(ForkCopy, EveryReturnWaitsForTheQueuedWrite) {
  // The source fails while block 0's slow write is still queued: the failure is the
  // source's, and the write has ended by the time the copy returns.
  CopySides s(P);
  // Only the destination is slowed, so the read of block 1 fails while block 0's write is still
  // sleeping.
  s.destinationStore->transferDelay = std::chrono::milliseconds(200);
  s.sourceStore->failRead = [](uint64_t offset) { return offset == P ? 5 : 0; };
  const auto copied = copyPattern(s, 3 * P);
  EXPECT_EQ(copied.code(), -19);
  EXPECT_TRUE(copied.metSource());
  EXPECT_FALSE(copied.metDestination());
  // The count rises only when a write call ends. A copy that returned without waiting would still
  // show 0 here.
  EXPECT_EQ(s.destinationStore->transfersFinished(), 1);
}

TEST(ForkCopy, WhereAForkWouldBeReservedTheVolumeMustHoldWhatTheSourceOccupiesAndNothingIsReserved) {
  struct Case {
    const char* what;
    bool sparse;     // the source holds data in its middle block only
    // The volume must have more than 256 bytes beyond the occupied size: 257 spare passes, exactly
    // 256 is refused.
    uint64_t spare;  // bytes free beyond what the source occupies
    bool statusFails;
    int32_t expected;
  } cases[] = {
      {"room beyond the margin", false, 257, false, 0},
      {"exactly the margin", false, 256, false, -34},
      {"volume unreadable: the writes tell", false, 0, true, 0},
      {"a sparse source needs room for its data alone", true, 257, false, 0},
  };
  for (const auto& c : cases) {
    CopySides s(P);
    // This capability makes the destination one where forks would be reserved, which brings in the
    // check for room.
    s.destination->updateSettings(
        [](VLFileManager::Settings& st) { st.setCapability(Capability::wantsPreAllocatedForks, true); });
    int reserved = 0;
    // Counts each call and answers 0, so a reservation would go ahead and be noticed instead of
    // failing the copy.
    s.destinationStore->failPreallocate = [&](uint64_t) { return ++reserved, 0; };
    std::string content = patternBytes(3 * P);
    if (c.sparse) {
      std::fill(content.begin(), content.begin() + P, '\0');
      std::fill(content.begin() + 2 * P, content.end(), '\0');
      const int fd = ::open(s.path("src").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Writing only the middle block and then extending the file leaves holes on both sides.
      // Writing out the zeros of content would occupy the space this case needs left free.
      ASSERT_EQ(::pwrite(fd, content.data() + P, P, off_t(P)), ssize_t(P));
      ASSERT_EQ(::ftruncate(fd, off_t(3 * P)), 0);
      ::close(fd);
    } else {
      writeFile(s.path("src"), content);
    }
    struct stat st {};
    ASSERT_EQ(::stat(s.path("src").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size, and the store
    // reports freeBytes in blocks of one byte, so the margin is exact. The sparse source occupies
    // about one block of its three, so the volume reports far less free than the fork's length.
    s.destinationStore->freeBytes = uint64_t(st.st_blocks) * 512 + c.spare;
    s.destinationStore->volumeStatusFails = c.statusFails;
    s.params.at.dataForkSize = 3 * P;
    const auto copied = VLCopyItemsForks(s.path("src"), s.path("dst"), s.params, false, true);
    EXPECT_EQ(copied.code(), c.expected) << c.what;
    EXPECT_EQ(copied.metDestination(), c.expected != 0) << c.what;
    EXPECT_EQ(reserved, 0) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(readFile(s.path("dst")), content) << c.what;
    }
  }
}

TEST(ForkCopy, TheKernelsCopyHandsOverToTheBlocksWhereItStops) {
  struct Case {
    const char* what;
    // An empty function leaves the call to the real kernel, as does an answer of nullopt. An
    // answer of 0 is a call that succeeds but moves no bytes.
    std::function<std::optional<int>(uint64_t)> answer;
    uint64_t kernelMost;  // what the kernel moves per call; 0: all it is asked for
    size_t kernelSteps;   // calls of the kernel's copy
    uint64_t firstBlockRead;
  } cases[] = {
      {"whole fork in one call", nullptr, 0, 1, 0},
      {"short steps go on for the rest", nullptr, P, 3, 0},
      {"refused at once", [](uint64_t) -> std::optional<int> { return kDarwinEXDEV; }, 0, 1, 0},
      {"nothing moved at the second step",
       [](uint64_t o) -> std::optional<int> { return o == P ? std::optional<int>(0) : std::nullopt; }, P, 2, P},
  };
  for (const auto& c : cases) {
    CopySides s(P);
    // CopySides starts with the kernel's copy off on both managers, so it has to be turned on
    // here.
    s.setKernelCopy(true);
    s.destinationStore->kernelCopyAnswer = c.answer;
    s.destinationStore->kernelCopyMost = c.kernelMost;
    ASSERT_EQ(copyPattern(s, 2 * P + 5).code(), 0) << c.what;
    EXPECT_EQ(readFile(s.path("dst")), patternBytes(2 * P + 5)) << c.what;
    // Refused calls are logged too. For 2 * P + 5 bytes at P per call the steps start at 0, P and
    // 2 * P, which makes three.
    EXPECT_EQ(ofKind(s.destinationStore->transfers(), 'k').size(), c.kernelSteps) << c.what;
    auto reads = ofKind(s.sourceStore->transfers(), 'r');
    // A firstBlockRead of 0 means two things: no block read at all when the kernel did the work,
    // or reading from the start after a refusal. The missing answer tells them apart.
    if (c.firstBlockRead == 0 && c.answer == nullptr) {
      EXPECT_TRUE(reads.empty()) << c.what;
    } else {
      ASSERT_FALSE(reads.empty()) << c.what;
      EXPECT_EQ(reads.front().offset, c.firstBlockRead) << c.what;
    }
    // Both ways of copying add to one total: in the last case P bytes from the kernel and P + 5
    // from the blocks.
    EXPECT_EQ(s.params.figures.bytesWritten, 2 * P + 5) << c.what;
  }
}

TEST(ForkCopy, SettingTheSizeAFileHasAlreadyLeavesItUntouched) {
  // Truncating to the same size still changes the file (its times; on xfs a read of its last
  // block from the disk): the copy's closing size is set only where it differs.
  test::TempDir dir;
  const auto path = dir / "file";
  writeFile(path, patternBytes(10));
  // A date far in the past, so any change to the file would show as a new modification time.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  macfs::LinuxStore store(false);
  struct stat st {};
  ASSERT_TRUE(store.setForkSize(fd, 10));
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mtime, 1000) << "the same size: nothing written";
  ASSERT_TRUE(store.setForkSize(fd, 20));
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 20);
  ::close(fd);
}

TEST(ForkCopy, KernelCopyOffOnEitherManagerKeepsToTheBlocks) {
  CopySides s(P);
  s.setKernelCopy(true);
  // Must follow setKernelCopy, which sets both managers. The destination still allows the kernel's
  // copy, so the source's setting alone rules it out.
  s.source->updateSettings([](VLFileManager::Settings& st) { st.kernelCopy = false; });
  ASSERT_EQ(copyPattern(s, 2 * P).code(), 0);
  EXPECT_TRUE(ofKind(s.destinationStore->transfers(), 'k').empty());
  EXPECT_EQ(ofKind(s.destinationStore->transfers(), 'w').size(), 2u);
}

TEST(ForkCopy, BothForksArriveAndAreVerified) {
  // The resource fork lives in its attribute; it is copied (and compared) unless ignored.
  for (const bool ignoreResource : {false, true}) {
    CopySides s(1024);  // small blocks: the attribute holds a few KiB only
    // The resource fork starts seven bytes into the pattern, so the two forks differ from their
    // first byte (3 against 52) and a mix-up would show.
    const std::string data = patternBytes(5 * 1024 + 3), resource = patternBytes(3000 + 7).substr(7);
    writeFile(s.path("src"), data);
    ASSERT_EQ(::setxattr(s.path("src").c_str(), "user.com.apple.ResourceFork", resource.data(), resource.size(), 0), 0);
    s.params.at.dataForkSize = data.size();
    s.params.at.rsrcForkSize = resource.size();
    s.params.options.ignoreResourceForks = ignoreResource;
    s.params.options.verifyCopy = 1;
    ASSERT_TRUE(VLCopyItemsForks(s.path("src"), s.path("dst"), s.params, false, true).ok());
    EXPECT_EQ(readFile(s.path("dst")), data);
    std::string copied(resource.size(), '\0');
    const ssize_t n =
        ::getxattr(s.path("dst").c_str(), "user.com.apple.ResourceFork", copied.data(), copied.size());
    if (ignoreResource) {
      // Accepts a missing attribute (-1) as well as an empty one (0).
      EXPECT_LT(n, 1);
    } else {
      EXPECT_EQ(n, ssize_t(resource.size()));
      EXPECT_EQ(copied, resource);
    }
    // Each copied fork was read twice: once to copy it, once to compare it.
    EXPECT_EQ(s.params.figures.bytesCopied, 2 * (data.size() + (ignoreResource ? 0 : resource.size())));
  }
}

TEST(ForkCopy, DestinationWritesWaitForTheSharedWriteLock) {
  for (const bool kernel : {false, true}) {
    CopySides s(P);
    s.setKernelCopy(kernel);
    s.params.options.destinationWriteLock = std::make_shared<std::recursive_mutex>();
    std::unique_lock held(*s.params.options.destinationWriteLock);
    // The copy needs a thread of its own: the mutex is recursive, so on the thread that holds it
    // the copy would simply get the lock again.
    auto copied = std::async(std::launch::async, [&] { return copyPattern(s, 3 * P).code(); });
    // Nothing reaches the destination while another holder keeps the lock.
    if (!kernel) {
      while (ofKind(s.sourceStore->transfers(), 'r').size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(copied.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << kernel;
    // Takes a snapshot under the store's mutex, as the copy is still running.
    const auto before = s.destinationStore->transfers();
    EXPECT_TRUE(ofKind(before, 'w').empty() && ofKind(before, 'k').empty()) << kernel;
    // Must come before get(), which would otherwise wait for a copy that cannot proceed.
    held.unlock();
    EXPECT_EQ(copied.get(), 0);
    EXPECT_EQ(readFile(s.path("dst")), patternBytes(3 * P));
  }
}

TEST(ForkCopy, ZeroLengthForkIsCreatedWithoutTransfers) {
  CopySides s(P);
  writeFile(s.path("src"), "");
  writeFile(s.path("dst"), "");
  // Calls the single-fork copy directly with a length of 0 on two files that already exist.
  EXPECT_TRUE(VLCopyFork(s.path("src"), 0, s.path("dst"), 0, "data", s.params).ok());
  EXPECT_TRUE(s.destinationStore->transfers().empty());
  EXPECT_EQ(s.params.figures.bytesCopied, 0u);
}

// A threaded command to report to, held running until the test ends.
struct RunningCommand {
  std::shared_ptr<VLBThreadedCommandPool> pool = std::make_shared<VLBThreadedCommandPool>();
  Gate gate;
  // Declared last because its initializer uses both pool and gate, and members are initialized in
  // the order of declaration.
  CommandID id = pool->runCommand([g = gate.future](CommandID, VLBThreadedCommandPool&) { g.wait(); },
                                  Value(Value::Dictionary{}), std::make_shared<int>(0));
  ~RunningCommand() {
    // The gate opens first so that the command's body can end before the pool is stopped.
    gate.open();
    pool->stop();
  }
  void set(std::string_view key, bool on) { pool->setProperty(key, id, Value::boolean(on)); }
};

// Makes each reading of the clock 21 ticks later than the one before (21, 42, 63), past the
// twenty-tick interval, so a checkpoint is due at each block. The counter is atomic because a copy
// may read it from another thread.
struct EveryCallLate {
  EveryCallLate() {
    copy::setCopyTickSource([this] { return ticks += 21; });
  }
  // The installed source captures this object, so it must be removed before the object goes.
  ~EveryCallLate() { copy::setCopyTickSource(nullptr); }
  std::atomic<uint32_t> ticks{0};
};

TEST(ForkCopy, TheCheckpointReportsToTheCommandAndObeysIt) {
  EveryCallLate late;
  struct Case {
    const char* flag;
    int32_t expected;
    // The flag is set before the copy starts but is obeyed at the first checkpoint, which comes
    // after block 0, so one block is written.
    uint64_t written;
  } cases[] = {
      {nullptr, 0, 4 * P},
      {ThreadedCommandRecord::kAbort.data(), -128, P},
      {ThreadedCommandRecord::kSkip.data(), -912, P},
  };
  for (const auto& c : cases) {
    RunningCommand command;
    CopySides s(P);
    s.params.options.commandPool = command.pool;
    s.params.options.commandID = uint64_t(command.id);
    command.pool->setProperty(ThreadedCommandRecord::kDataCopied, command.id, Value(uint64_t(1000)));
    if (c.flag) command.set(c.flag, true);
    EXPECT_EQ(copyPattern(s, 4 * P).code(), c.expected);
    EXPECT_EQ(s.params.figures.bytesWritten, c.written);
    // "DCPY" holds the running total, what was there before included.
    EXPECT_EQ(command.pool->getProperty(ThreadedCommandRecord::kDataCopied, command.id).unsignedLongLongValue(),
              1000 + c.written);
  }
}

TEST(ForkCopy, APausedCopyWaitsUntilResumedOrAborted) {
  // Without a due checkpoint the loop below could wait for a report that never comes.
  EveryCallLate late;
  for (const bool abort : {false, true}) {
    RunningCommand command;
    CopySides s(P);
    s.params.options.commandPool = command.pool;
    s.params.options.commandID = uint64_t(command.id);
    command.set(ThreadedCommandRecord::kPause, true);
    auto copied = std::async(std::launch::async, [&] { return copyPattern(s, 2 * P).code(); });
    // The copy stays in its first report while paused.
    while (command.pool->getProperty(ThreadedCommandRecord::kDataCopied, command.id).isNull())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(copied.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    if (abort)
      command.set(ThreadedCommandRecord::kAbort, true);
    else
      command.set(ThreadedCommandRecord::kPause, false);
    EXPECT_EQ(copied.get(), abort ? -128 : 0);
    // The pause took hold after block 0 was written, so an abort leaves one block and a resume
    // goes on to both.
    EXPECT_EQ(s.params.figures.bytesWritten, abort ? P : 2 * P);
  }
}

class Delegate : public VLCopyProgressDelegate {
 public:
  bool completedBlockCopy(uint64_t bytes) override {
    // The total is a plain integer, as these copies report on the thread that started them.
    reported += bytes;
    return true;
  }
  bool abortFileCopy() override { return abort; }
  bool skipFileCopy() override { return skip; }
  bool pauseFileCopy() override { return false; }
  uint64_t reported = 0;
  bool abort = false, skip = false;
};

TEST(ForkCopy, TheCheckpointAsksTheDelegateOfASynchronousCopy) {
  EveryCallLate late;
  for (const int32_t expected : {0, -128, -912}) {
    CopySides s(P);
    auto delegate = std::make_shared<Delegate>();
    delegate->abort = expected == -128;
    delegate->skip = expected == -912;
    s.params.options.uiDelegate = delegate;
    EXPECT_EQ(copyPattern(s, 3 * P).code(), expected);
    // The block just copied is reported before the delegate's answer ends the copy, so a stopped
    // copy has still reported P bytes.
    EXPECT_EQ(delegate->reported, expected ? P : 3 * P);
  }
}

TEST(ForkCopy, ReportsWithinTwentyTicksOnlyAtTheEndOfAHashVerifiedFork) {
  for (const bool byHash : {false, true}) {
    copy::setCopyTickSource([] { return 100u; });
    CopySides s(P);
    auto delegate = std::make_shared<Delegate>();
    s.params.options.uiDelegate = delegate;
    // Matches the frozen clock, so no time ever seems to pass. A record left at 0 would look 100
    // ticks behind and report at once.
    s.params.progress.lastReportTicks = 100;
    s.params.options.verifyByHash = byHash;
    ASSERT_EQ(copyPattern(s, 3 * P).code(), 0);
    EXPECT_EQ(delegate->reported, byHash ? 3 * P : 0);
    // Bytes not yet reported stay in the record: all 196608 without the hash, none once the
    // closing report has passed them on.
    EXPECT_EQ(s.params.progress.bytesSinceReport, byHash ? 0 : 3 * P);
    copy::setCopyTickSource(nullptr);
  }
}

}  // namespace
