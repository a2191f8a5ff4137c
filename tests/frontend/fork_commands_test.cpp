// labels: integration
// The fork and descriptor commands as the dispatcher runs them over real files: forks by
// reference number with their read-ahead, chained writes and the resource fork's image;
// files by path and their descriptors; the numbers a session may use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/forks.h"
#include "frontend/core_file_manager.h"
#include "session_front_end.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

constexpr int16_t kFromStart = 1;
constexpr int16_t kAtMark = 0;
// The top bit of the 16-bit mode, combined by OR with one of the positions above. 0x8000 is -32768
// as a signed short, so from start with read-ahead is sent as -32767.
constexpr int16_t kReadAhead = int16_t(0x8000);

// i * 7 alone would repeat every 256 bytes. The added i >> 10 shifts the values by one each KiB,
// so neighbouring blocks differ: byte 0 is 0 and byte 4096 is 4. The whole pattern repeats after
// 256 KiB.
Bytes pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + (i >> 10));
  return b;
}
// Arguments are keyed by position, "0", "1" and so on, so the order in the braces is the order the
// command reads them in.
Value args(std::initializer_list<Value> values) {
  Value set = Value::dictionary();
  int i = 0;
  for (const Value& v : values) set.set(std::to_string(i++), v);
  return set;
}
Value shortValue(int16_t n) { return Value::integer(n, NumType::Short); }
Value longLong(int64_t n) { return Value::integer(n, NumType::LongLong); }
Value intValue(int32_t n) { return Value::integer(n, NumType::Int); }
// A client name in the client's (big-endian) order.
Value name(std::u16string_view text) {
  // Two bytes of length, then two bytes for each character, high byte first; 512 bytes hold 255
  // characters. Only low bytes are written, so the text must stay below U+0100. For RESOURCE_FORK
  // b[1] is 13 and the R lands in b[3].
  Bytes b(512);
  b[1] = uint8_t(text.size());
  for (size_t i = 0; i < text.size(); ++i) b[2 + 2 * i + 1] = uint8_t(text[i]);
  return Value(b);
}

// One client's session over real files. The file manager is built on the store kept here, so a
// test can check through the store what the commands left behind. Fork numbers and descriptors
// belong to the session that opened them, so two of these act as two clients.
struct Session {
  std::shared_ptr<macfs::LinuxStore> store = std::make_shared<macfs::LinuxStore>();
  ha::test::SessionFrontEnd fe;
  Session() { fe.setFileManager(VLFileManager::create(store)); }

  Value run(int32_t code, const Value& arguments) { return fe.executeSerializedCommand(code, arguments); }
  Value reference(const std::string& path) {
    auto ref = store->referenceForPath(path);
    EXPECT_TRUE(ref);
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  // Permission 1 opens for reading and 3 for reading and writing. A failed open is recorded as a
  // test failure, but the test goes on with whatever number came back.
  int16_t openFork(const std::string& path, std::u16string_view fork, int32_t permission) {
    Value n = run(1140, args({reference(path), name(fork), intValue(permission)}));
    EXPECT_EQ(fe.lastError(), 0);
    return int16_t(n.intValue());
  }
  // The bytes are the whole reply; an error shows only in fe.lastError(), which must be read
  // before the next command.
  Value read(int16_t fork, int64_t position, int16_t mode, int32_t count) {
    return run(1143, args({shortValue(fork), longLong(position), shortValue(mode), intValue(count)}));
  }
  // The error code is entry "0" of the reply, and -1 stands for a reply without one. The count
  // sent is the size of the bytes, so a test of a wrong count has to call run itself.
  int32_t write(int16_t fork, int64_t position, int16_t mode, const Bytes& bytes) {
    Value r = run(1146, args({shortValue(fork), longLong(position), shortValue(mode),
                              longLong(int64_t(bytes.size())), Value(bytes)}));
    return r.find("0") ? r.find("0")->intValue() : -1;
  }
  int32_t close(int16_t fork) { return run(1148, Value::integer(fork, NumType::Short)).intValue(); }
};

TEST(ForkCommands, SequentialReadAheadReadsReturnExactlyTheFile) {
  test::TempDir dir;
  const std::string file = (dir / "file").string();
  const Bytes content = pattern(1 << 20);
  // The stream is a temporary and closes at the end of this statement, so the whole file is
  // written before the fork is opened.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  Session s;
  const int16_t fork = s.openFork(file, u"", 1);
  Bytes got;
  for (int64_t at = 0; at < int64_t(content.size()); at += 4096) {
    // Every 37th block the client jumps back (the prefetched block is not the one asked for).
    if (at / 4096 % 37 == 36) {
      // This happens first at block 36, which asks for block 34 again. The read that follows must
      // still return block 36 and not what was fetched ahead after the jump.
      Value back = s.read(fork, at - 8192, kFromStart | kReadAhead, 4096);
      ASSERT_EQ(back.dataValue(), Bytes(content.begin() + at - 8192, content.begin() + at - 4096));
    }
    Value block = s.read(fork, at, kFromStart | kReadAhead, 4096);
    ASSERT_EQ(s.fe.lastError(), 0) << at;
    got.insert(got.end(), block.dataValue().begin(), block.dataValue().end());
  }
  EXPECT_TRUE(got == content);
  // At the mark: the mark follows the reads and the prefetch never moves it.
  ASSERT_EQ(s.read(fork, 0, kFromStart | kReadAhead, 4096).dataValue().size(), 4096u);
  // The first read ended at 4096, so this one starts there; the position argument of 0 adds
  // nothing.
  EXPECT_EQ(s.read(fork, 0, kAtMark | kReadAhead, 4096).dataValue(), Bytes(content.begin() + 4096, content.begin() + 8192));
  // Two blocks were read, so the mark is 8192 even if a third has been fetched ahead.
  EXPECT_EQ(s.run(1179, Value::integer(fork, NumType::Short)).longLongValue(), 8192);
  // Closing while a block is read ahead drops it.
  EXPECT_EQ(s.close(fork), 0);
  // Once closed, the number is refused; no block left from the read-ahead is served.
  EXPECT_TRUE(s.read(fork, 0, kFromStart, 10).isNull());
  EXPECT_EQ(s.fe.lastError(), ops::kRefNumErr);
}

TEST(ForkCommands, ShortReadGivesTheBytesWithEndOfFileOnAForkAndNoErrOnADescriptor) {
  test::TempDir dir;
  const std::string file = (dir / "file").string();
  std::ofstream(file) << std::string(60, 'x');
  Session s;
  const int16_t fork = s.openFork(file, u"", 1);
  // Bytes and error come together: 60 of the 100 asked for, with the end of file as last error.
  EXPECT_EQ(s.read(fork, 0, kFromStart, 100).dataValue().size(), 60u);
  EXPECT_EQ(s.fe.lastError(), kEOFErr);
  EXPECT_TRUE(s.read(fork, 0, kAtMark, 100).isNull());  // nothing left
  EXPECT_EQ(s.fe.lastError(), kEOFErr);

  // The same short read through a descriptor opened by path reports 0, so a client tells the end
  // only by the size.
  const Value fd = s.run(13212, args({Value(file), Value("data"), intValue(1)}));
  ASSERT_EQ(s.fe.lastError(), 0);
  EXPECT_EQ(s.run(13216, args({fd, longLong(0), shortValue(kFromStart), intValue(100)})).dataValue().size(), 60u);
  EXPECT_EQ(s.fe.lastError(), 0);
  // A count above the session's buffer is refused before anything is read.
  s.fe.setCommandBufferSize(50);
  // The file still has all 60 bytes, but 60 is above the limit of 50, so not even a part is
  // returned.
  EXPECT_TRUE(s.run(13216, args({fd, longLong(0), shortValue(kFromStart), intValue(60)})).isNull());
  EXPECT_EQ(s.fe.lastError(), kMemFullErr);
}

// Each write starts a command and returns its ID, which the next write names as its predecessor; 0
// starts the chain. All write at the mark, so they must run in order: 10 bytes at 0, 20 at 10 and
// 30 at 30.
TEST(ForkCommands, ChainedWritesSumTheirCountsAndAnUnknownPredecessorIsRefused) {
  test::TempDir dir;
  const std::string file = (dir / "file").string();
  std::ofstream(file) << "";
  Session s;
  const int16_t fork = s.openFork(file, u"", 3);
  int64_t previous = 0;
  for (size_t count : {10, 20, 30}) {
    const Bytes bytes = pattern(count);
    Value id = s.run(1145, args({shortValue(fork), longLong(0), shortValue(kAtMark), longLong(int64_t(count)),
                                 Value(bytes), longLong(previous)}));
    ASSERT_EQ(s.fe.lastError(), 0);
    previous = id.longLongValue();
  }
  auto& fm = *s.fe.fileManager();
  // Waiting for the last command covers the chain, as its result is the sum 10 + 20 + 30. The wait
  // has to come before status and results are read.
  fm.threadedCommands().waitForCompletion(previous, 60);
  EXPECT_EQ(fm.threadedCommands().status(previous), 0);
  EXPECT_EQ(fm.threadedCommands().results(previous).longLongValue(), 60);
  EXPECT_EQ(std::filesystem::file_size(file), 60u);

  // No command has this ID. The write is refused at once, and the size check at the end shows that
  // its byte never reached the file.
  EXPECT_TRUE(s.run(1145, args({shortValue(fork), longLong(0), shortValue(kAtMark), longLong(1), Value(Bytes{1}),
                                longLong(987654)}))
                  .isNull());
  EXPECT_EQ(s.fe.lastError(), kParamErr);
  // A count larger than the data sent is refused too.
  Value r = s.run(1146, args({shortValue(fork), longLong(0), shortValue(kAtMark), longLong(5), Value(Bytes{1, 2})}));
  EXPECT_EQ(r.find("0")->intValue(), kParamErr);
  EXPECT_EQ(std::filesystem::file_size(file), 60u);
}

// A number is checked against the session that uses it, not only against what is open. After each
// refusal the test makes sure that the rightful holder can still use the number.
TEST(ForkCommands, NumbersTheSessionDidNotOpenAreRefusedAndStayOpen) {
  test::TempDir dir;
  const std::string file = (dir / "file").string();
  std::ofstream(file) << "content";
  Session owner, other;
  const int16_t fork = owner.openFork(file, u"", 1);
  EXPECT_TRUE(other.read(fork, 0, kFromStart, 4).isNull());
  EXPECT_EQ(other.fe.lastError(), ops::kRefNumErr);
  EXPECT_EQ(other.close(fork), ops::kRefNumErr);
  EXPECT_EQ(owner.read(fork, 0, kFromStart, 4).dataValue(), Bytes({'c', 'o', 'n', 't'}));

  // A descriptor the agent holds but the session did not open: -38, and it stays open.
  const int foreign = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  // The three commands refuse in their own ways: closing returns the code, 13214 returns -1, and
  // the read returns null and sets the last error.
  EXPECT_EQ(other.run(13219, longLong(foreign)).intValue(), ops::kNotOpenErr);
  EXPECT_EQ(other.run(13214, longLong(foreign)).longLongValue(), -1);
  EXPECT_TRUE(other.run(13216, args({longLong(foreign), longLong(0), shortValue(kFromStart), intValue(4)})).isNull());
  EXPECT_EQ(other.fe.lastError(), ops::kNotOpenErr);
  // fcntl would return -1 had the session closed the descriptor, so getting the flag back proves
  // that it is still open.
  EXPECT_EQ(::fcntl(foreign, F_GETFD), FD_CLOEXEC);
  ::close(foreign);
}

TEST(ForkCommands, ResourceForkOpensShareOneImageStoredOnClose) {
  HA_REQUIRE_ROOT();
  test::LoopVolume v("ext4");
  ASSERT_TRUE(v.ready());
  const std::string file = (v / "file").string();
  std::ofstream(file) << "data";
  Session s;
  const Value ref = s.reference(file);
  // The first call creates the fork and the second finds it there. The empty name is the data
  // fork, which the file already has, so creating it is refused in the same way.
  EXPECT_EQ(s.run(1138, args({ref, name(u"RESOURCE_FORK")})).intValue(), 0);
  EXPECT_EQ(s.run(1138, args({ref, name(u"RESOURCE_FORK")})).intValue(), ops::kForkExistsErr);
  EXPECT_EQ(s.run(1138, args({ref, name(u"")})).intValue(), ops::kForkExistsErr);

  const int16_t writer = s.openFork(file, u"RESOURCE_FORK", 3);
  const int16_t reader = s.openFork(file, u"RESOURCE_FORK", 1);
  const Bytes fork = pattern(10 << 20);
  // Ten writes of 1 MiB each, placed by absolute position, so the mark plays no part.
  for (size_t at = 0; at < fork.size(); at += 1 << 20)
    ASSERT_EQ(s.write(writer, int64_t(at), kFromStart, Bytes(fork.begin() + at, fork.begin() + at + (1 << 20))), 0);
  // The other open sees the bytes before anything is stored.
  EXPECT_EQ(s.read(reader, 5 << 20, kFromStart, 16).dataValue(), Bytes(fork.begin() + (5 << 20), fork.begin() + (5 << 20) + 16));
  EXPECT_EQ(s.write(reader, 0, kFromStart, Bytes{1}), kWritePermissionErr);
  EXPECT_EQ(s.close(writer), 0);
  // Read while the reader is still open: closing the writer is enough to store the image. The
  // outer check is for a failed lookup, the inner one for a file without the fork.
  auto stored = s.store->resourceForkValue(macfs::Item::atPath(file), macfs::LinkMode::Link);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(**stored == fork);
  EXPECT_EQ(s.close(reader), 0);

  // Iteration: the data fork, then the resource fork, then no more.
  Value iterator = Value(Bytes(16));
  // Sixteen zero bytes start the iteration, and each reply's "i" must be sent with the next call.
  // A null reply ends the loop, with the reason in the last error. The sizes are 4 for "data" and
  // 10 MiB for the fork.
  std::vector<int64_t> sizes;
  for (;;) {
    Value r = s.run(1137, args({ref, iterator}));
    if (r.isNull()) break;
    sizes.push_back(r.find("ls")->longLongValue());
    iterator = *r.find("i");
  }
  EXPECT_EQ(s.fe.lastError(), kNoMoreItemsErr);
  EXPECT_EQ(sizes, (std::vector<int64_t>{4, 10 << 20}));
}

TEST(ForkCommands, ResourceForkByPathIsStoredWhenItsDescriptorCloses) {
  test::TempDir dir;
  const std::string file = (dir / "new").string();
  Session s;
  // One call creates the file and opens both forks: "0" is the error code, "1" the data descriptor
  // and "2" the resource descriptor.
  Value created = s.run(132111, args({Value(file), Value::boolean(true), Value::boolean(true)}));
  ASSERT_EQ(created.find("0")->intValue(), 0);
  const Value data = *created.find("1"), rsrc = *created.find("2");
  auto write = [&](const Value& fd, const char* text) {
    Bytes b(text, text + std::strlen(text));
    return s.run(13218, args({fd, longLong(0), shortValue(0), longLong(int64_t(b.size())), Value(b)}));
  };
  write(data, "data bytes");
  write(rsrc, "resource bytes");
  EXPECT_EQ(s.run(13219, data).intValue(), 0);
  // The resource bytes are looked up in the store only after this close, since that is when they
  // are stored.
  EXPECT_EQ(s.run(13219, rsrc).intValue(), 0);
  EXPECT_EQ(std::filesystem::file_size(file), 10u);
  // The new file's mode is 0700, with nothing for group or others.
  EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  auto stored = s.store->resourceForkValue(macfs::Item::atPath(file), macfs::LinkMode::Link);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), "resource bytes");
  // The file exists now: the exclusive creator refuses it, and an existing fork is -1421.
  EXPECT_EQ(s.run(132111, args({Value(file), Value::boolean(false), Value::boolean(false)})).find("0")->intValue(),
            int32_t(VLFileManager::coerceToCarbonErrorCode(kDarwinEEXIST)));
  EXPECT_EQ(s.run(132121, args({Value(file), Value("rsrc")})).intValue(), ops::kForkExistsErr);
  // Fork names are matched exactly: "data" opens above, but a trailing space makes it a bad name.
  EXPECT_TRUE(s.run(13212, args({Value(file), Value("data "), intValue(3)})).isNull());
  EXPECT_EQ(s.fe.lastError(), kBadForkNameErr);
}

}  // namespace
