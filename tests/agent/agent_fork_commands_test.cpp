// labels: integration
// The fork commands over TCP against the agent binary on a loop-mounted ext4 volume: a
// resource fork written through one session by reference and read back by path through
// another (after the first session's fork was closed and stored), and a data fork read in
// blocks with read-ahead; reads and writes of a megabyte and more in every reply and
// request form, a large read of a file cut short while its reply goes out, the mapping of a
// file kept between large reads (the file changed meanwhile, read by two sessions, closed),
// writes that fail part-way, and refused ones followed by more requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/forks.h"
#include "net/datagram_header.h"
#include "support/wait_until.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;

struct AgentForkCommands : ha::test::FileCommandsOnExt4 {
  Value reference(const std::string& name) {
    auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  // Fills the volume until `left` bytes are free.
  void fillVolumeLeaving(uint64_t left) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(path("").c_str(), &space), 0);
    const uint64_t free = uint64_t(space.f_bfree) * space.f_bsize;
    ASSERT_GT(free, 2 * left);
    ha::UniqueFd filler(::open(path("filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    ASSERT_EQ(::fallocate(filler.get(), 0, 0, off_t(free - left)), 0) << std::strerror(errno);
  }
  // Sizes of a write's data on either side of where the agent stops reading it into memory
  // and reads it into pipes instead: each path has to give the same answers.
  static constexpr size_t kReadIntoMemory = 6 << 20, kReadIntoPipes = 20 << 20;
  // A write request (1146 or 13218) of the first `count` bytes of `data` at the start.
  static ha::test::ProtocolRequest write(uint32_t code, const Value& target, int64_t count, const Bytes& data) {
    return ha::test::agentRequest(ha::FourCC(code), args({target, Value::integer(0, NumType::LongLong),
                                                          Value::integer(1, NumType::Short),
                                                          Value::integer(count, NumType::LongLong), Value(data)}));
  }
};

Bytes patterned(size_t size, unsigned seed) {
  Bytes data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 29 + (i >> 10) + seed);
  return data;
}

TEST_F(AgentForkCommands, ResourceForkWrittenByReferenceIsReadByPath) {
  Bytes fork(3 << 20);
  for (size_t i = 0; i < fork.size(); ++i) fork[i] = uint8_t(i * 13 + (i >> 16));
  auto [number, opened] = ask(1140, args({reference("file"), ha::test::forkNameArgument(u"RESOURCE_FORK"), Value::integer(3, NumType::Int)}));
  ASSERT_EQ(opened, 0);
  const Value forkNumber = Value::integer(int16_t(number.intValue()), NumType::Short);
  auto [written, code] = ask(1146, args({forkNumber, Value::integer(0, NumType::LongLong), Value::integer(1, NumType::Short),
                                         Value::integer(int64_t(fork.size()), NumType::LongLong), Value(fork)}));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(written.find("1")->longLongValue(), int64_t(fork.size()));
  EXPECT_EQ(ask(1148, forkNumber).second, 0);

  ha::test::ProtocolClient second;
  ASSERT_TRUE(ha::test::logIn(second, agent.port()));
  auto [fd, openedByPath] = ha::test::askAgent(second, 13212, args({Value(path("file")), Value("rsrc"), Value::integer(1, NumType::Int)}));
  ASSERT_EQ(openedByPath, 0);
  auto [bytes, read] = ha::test::askAgent(
      second, 13216, args({fd, Value::integer(0, NumType::LongLong), Value::integer(1, NumType::Short),
                           Value::integer(int64_t(fork.size()), NumType::Long)}));
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(bytes.dataValue() == fork);
  // The number is the second session's own; the first cannot use it.
  EXPECT_EQ(ask(13219, fd).second, -38);
  EXPECT_EQ(ha::test::askAgent(second, 13219, fd).second, 0);
}

TEST_F(AgentForkCommands, DataForkReadsAheadInBlocks) {
  std::string text(100000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  std::ofstream(path("file")) << text;
  auto [number, opened] = ask(1140, args({reference("file"), ha::test::forkNameArgument(u""), Value::integer(1, NumType::Int)}));
  ASSERT_EQ(opened, 0);
  const Value forkNumber = Value::integer(int16_t(number.intValue()), NumType::Short);
  std::string got;
  for (;;) {
    auto [block, code] = ask(1143, args({forkNumber, Value::integer(0, NumType::LongLong),
                                         Value::integer(int16_t(0x8000), NumType::Short),
                                         Value::integer(8192, NumType::Long)}));
    if (block.isNull()) {
      EXPECT_EQ(code, ha::kEOFErr);
      break;
    }
    got.append(block.dataValue().begin(), block.dataValue().end());
    if (code == ha::kEOFErr) break;
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(ask(1180, forkNumber).first.longLongValue(), int64_t(text.size()));
}

}  // namespace

// Reads of a megabyte and more are read from the file as the reply goes out (a part at a
// time on a plain reply, the no-cache hint dropping the file's pages after the last, read
// into the payload when it is compressed): every form delivers the file's bytes, the end of
// the file, and the mark or offset after them.
TEST_F(AgentForkCommands, LargeReadsDeliverTheFileInEveryReplyForm) {
  Bytes file((3 << 20) + 4321);
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 31 + (i >> 11));
  std::ofstream(path("large"), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  constexpr int16_t kNoCache = 0x20;
  const struct {
    uint32_t code;
    ha::CompressionMode compression;
    int16_t hint;
  } cases[] = {{1143, ha::CompressionMode::None, 0},  {1143, ha::CompressionMode::None, kNoCache},
               {1143, ha::CompressionMode::ZLib, 0},  {1143, ha::CompressionMode::LZ4, 0},
               {13216, ha::CompressionMode::None, 0}, {13216, ha::CompressionMode::None, kNoCache},
               {13216, ha::CompressionMode::ZLib, 0}};
  constexpr int64_t kBlock = 2 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " compression " << int(c.compression) << " hint " << c.hint);
    const Value readOnly = Value::integer(1, NumType::Int);
    auto [opened, code] = c.code == 1143 ? ask(1140, args({reference("large"), ha::test::forkNameArgument(u""), readOnly}))
                                         : ask(13212, args({Value(path("large")), Value("data"), readOnly}));
    ASSERT_EQ(code, 0);
    const Value target = c.code == 1143 ? Value::integer(int16_t(opened.intValue()), NumType::Short) : opened;
    auto read = [&](int16_t mode) {
      auto request = ha::test::agentRequest(ha::FourCC(c.code), args({target, Value::integer(0, NumType::LongLong),
                                                                      Value::integer(mode | c.hint, NumType::Short),
                                                                      Value::integer(kBlock, NumType::Long)}));
      request.replyCompression = c.compression;
      auto reply = client.call(request);
      EXPECT_TRUE(reply);
      return reply ? std::pair(reply->value ? *reply->value : Value(), reply->header.errCode) : std::pair(Value(), -1);
    };
    auto [first, firstCode] = read(1);  // from the start
    EXPECT_EQ(firstCode, 0);
    auto [rest, restCode] = read(0);  // on from the mark (the descriptor's offset)
    EXPECT_EQ(restCode, c.code == 1143 ? ha::kEOFErr : 0) << "the fork's end came first; a short read is no error";
    Bytes got = first.dataValue();
    got.insert(got.end(), rest.dataValue().begin(), rest.dataValue().end());
    EXPECT_TRUE(got == file) << got.size() << " bytes";
    auto [after, afterCode] = read(0);
    EXPECT_TRUE(after.isNull());
    EXPECT_EQ(afterCode, ha::kEOFErr);
    EXPECT_EQ(ask(c.code == 1143 ? 1148 : 13219, target).second, 0);
  }
}

// A large plain reply announces its length before the file's bytes are read (or mapped); a
// file cut short after that ends the session once its bytes run out, so the client gets
// only bytes the file held (never made-up ones, never the announced count) and then the end
// of the connection; a file grown meanwhile gives the announced bytes and keeps the session.
// The reply is far larger than the sockets can hold, so the agent is still sending when the
// file changes.
TEST_F(AgentForkCommands, ALargeReadOfAFileCutShortOrGrownWhileSentSendsOnlyTheFilesBytes) {
  constexpr size_t kWritten = 2 << 20, kAnnounced = 96 << 20, kCutTo = 1 << 20, kGrownTo = 128 << 20;
  const Bytes head = patterned(kWritten, 5);
  for (auto [code, changedTo] : {std::pair{1143u, kCutTo}, {13216u, kCutTo}, {1143u, kGrownTo}, {13216u, kGrownTo}}) {
    SCOPED_TRACE(testing::Message() << code << " changed to " << changedTo);
    {
      std::ofstream out(path("cut"), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    }
    ASSERT_EQ(::truncate(path("cut").c_str(), off_t(kAnnounced)), 0);  // the rest a hole: zeros
    ha::test::ProtocolClient reader;
    ASSERT_TRUE(ha::test::logIn(reader, agent.port()));
    const Value readOnly = Value::integer(1, NumType::Int);
    auto [opened, openCode] =
        code == 1143 ? ha::test::askAgent(reader, 1140, args({reference("cut"), ha::test::forkNameArgument(u""), readOnly}))
                     : ha::test::askAgent(reader, 13212, args({Value(path("cut")), Value("data"), readOnly}));
    ASSERT_EQ(openCode, 0);
    const Value target = code == 1143 ? Value::integer(int16_t(opened.intValue()), NumType::Short) : opened;
    ASSERT_TRUE(reader.send(ha::test::agentRequest(
        ha::FourCC(code), args({target, Value::integer(0, NumType::LongLong), Value::integer(1, NumType::Short),
                                Value::integer(int64_t(kAnnounced), NumType::Long)}))));
    auto header = reader.readRaw(ha::kDatagramHeaderSize, 60);
    ASSERT_TRUE(header);
    const auto decoded = ha::DatagramHeader::decode(std::span<const uint8_t, ha::kDatagramHeaderSize>(*header));
    ASSERT_EQ(decoded.errCode, 0);
    ASSERT_EQ(decoded.totalLength, ha::kDatagramHeaderSize + kAnnounced);
    ASSERT_EQ(::truncate(path("cut").c_str(), off_t(changedTo)), 0);

    size_t received = 0;
    size_t firstWrong = SIZE_MAX;
    bool ended = false;
    Bytes piece(1 << 20);
    while (received < kAnnounced) {
      pollfd ready{reader.descriptor(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the agent neither sent nor closed for a minute";
      const ssize_t k = ::recv(reader.descriptor(), piece.data(), std::min(piece.size(), kAnnounced - received), 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ended = true;
        break;
      }
      for (size_t i = 0; i < size_t(k) && firstWrong == SIZE_MAX; ++i)
        if (piece[i] != (received + i < head.size() ? head[received + i] : 0)) firstWrong = received + i;
      received += size_t(k);
    }
    if (changedTo < kAnnounced)
      EXPECT_TRUE(ended) << "all " << received << " announced bytes went out although the file was cut short";
    else
      EXPECT_FALSE(ended) << "the session ended after " << received << " bytes of a file that grew";
    EXPECT_EQ(firstWrong, SIZE_MAX) << "byte " << firstWrong << " is not the file's";
  }
}

namespace {

// Large reads in blocks of 1143 (a fork by number) and 13216 (a descriptor opened by path).
struct KeptMappings : AgentForkCommands {
  // The file open read-only in `session`: its fork number or its descriptor.
  Value openToRead(ha::test::ProtocolClient& session, uint32_t code, const std::string& name) {
    const Value readOnly = Value::integer(1, NumType::Int);
    auto [opened, openCode] =
        code == 1143 ? ha::test::askAgent(session, 1140, args({reference(name), ha::test::forkNameArgument(u""), readOnly}))
                     : ha::test::askAgent(session, 13212, args({Value(path(name)), Value("data"), readOnly}));
    EXPECT_EQ(openCode, 0);
    return code == 1143 ? Value::integer(int16_t(opened.intValue()), NumType::Short) : opened;
  }
  // `count` bytes from `offset`, and the reply's code.
  static std::pair<Bytes, int32_t> readAt(ha::test::ProtocolClient& session, uint32_t code, const Value& target,
                                          int64_t offset, int64_t count) {
    auto [bytes, readCode] = ha::test::askAgent(
        session, code, args({target, Value::integer(offset, NumType::LongLong), Value::integer(1, NumType::Short),
                             Value::integer(count, NumType::Long)}));
    return {bytes.dataValue(), readCode};
  }
  static void writeFile(const std::string& at, const Bytes& bytes) {
    std::ofstream out(at, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Whether the agent has a mapping of the file (its device and inode in the agent's maps).
  bool agentMaps(const std::string& name) {
    struct stat file {};
    EXPECT_EQ(::stat(path(name).c_str(), &file), 0);
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x", major(file.st_dev), minor(file.st_dev));
    std::ifstream maps("/proc/" + std::to_string(agent.process->pid()) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, permissions, offset, mapDevice;
      uint64_t inode = 0;
      fields >> range >> permissions >> offset >> mapDevice >> inode;
      if (mapDevice == device && inode == file.st_ino) return true;
    }
    return false;
  }
};

constexpr int64_t kMiB = 1 << 20;

}  // namespace

// The agent keeps a large read's mapping of the file for the reads after it: a file cut
// short and written anew between two reads gives its new bytes (never the old pages, never
// bytes past its new end), and another session reading the same file meanwhile gets its
// own blocks right.
TEST_F(KeptMappings, AMappingKeptBetweenReadsShowsTheFileAsItIsNow) {
  for (uint32_t code : {1143u, 13216u}) {
    SCOPED_TRACE(code);
    const Bytes before = patterned(6 * kMiB, 1), after = patterned(6 * kMiB, 2);
    writeFile(path("blocks"), before);
    const Value target = openToRead(client, code, "blocks");
    auto [first, firstCode] = readAt(client, code, target, 0, 2 * kMiB);
    EXPECT_EQ(firstCode, 0);
    EXPECT_TRUE(first == Bytes(before.begin(), before.begin() + 2 * kMiB));
    ASSERT_TRUE(agentMaps("blocks")) << "the first read's mapping is not kept: nothing here tests a kept one";

    ha::test::ProtocolClient other;
    ASSERT_TRUE(ha::test::logIn(other, agent.port()));
    const Value otherTarget = openToRead(other, code, "blocks");
    auto [otherBlock, otherCode] = readAt(other, code, otherTarget, 3 * kMiB, 2 * kMiB);
    EXPECT_EQ(otherCode, 0);
    EXPECT_TRUE(otherBlock == Bytes(before.begin() + 3 * kMiB, before.begin() + 5 * kMiB));

    // Cut to 1 MiB (its pages leave every mapping), then written anew, longer.
    ASSERT_EQ(::truncate(path("blocks").c_str(), kMiB), 0);
    {
      ha::UniqueFd out(::open(path("blocks").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(out.get(), after.data(), after.size(), 0), ssize_t(after.size()));
    }
    auto [second, secondCode] = readAt(client, code, target, kMiB, 2 * kMiB);
    EXPECT_EQ(secondCode, 0);
    EXPECT_TRUE(second == Bytes(after.begin() + kMiB, after.begin() + 3 * kMiB)) << "old bytes of the kept mapping";
    auto [otherSecond, otherSecondCode] = readAt(other, code, otherTarget, 0, 2 * kMiB);
    EXPECT_EQ(otherSecondCode, 0);
    EXPECT_TRUE(otherSecond == Bytes(after.begin(), after.begin() + 2 * kMiB));

    // Cut inside the window kept: the read stops at the new end.
    ASSERT_EQ(::truncate(path("blocks").c_str(), 4 * kMiB + 4321), 0);
    auto [last, lastCode] = readAt(client, code, target, 3 * kMiB, 2 * kMiB);
    EXPECT_EQ(lastCode, code == 1143 ? ha::kEOFErr : 0) << "a short read of a fork says the end came";
    EXPECT_TRUE(last == Bytes(after.begin() + 3 * kMiB, after.begin() + 4 * kMiB + 4321)) << last.size() << " bytes";
    EXPECT_EQ(ask(code == 1143 ? 1148 : 13219, target).second, 0);
    EXPECT_EQ(ha::test::askAgent(other, code == 1143 ? 1148 : 13219, otherTarget).second, 0);
  }
}

// A kept mapping holds its file open: it goes with the reply to the fork's close (or any
// other reply), and with the session, so that a closed file is not held by the agent.
TEST_F(KeptMappings, AFileIsMappedNoLongerThanItsReadsGoOn) {
  for (uint32_t code : {1143u, 13216u}) {
    SCOPED_TRACE(code);
    writeFile(path("blocks"), patterned(3 * kMiB, 3));
    const Value target = openToRead(client, code, "blocks");
    EXPECT_EQ(readAt(client, code, target, 0, 2 * kMiB).second, 0);
    ASSERT_TRUE(agentMaps("blocks"));
    EXPECT_EQ(ask(code == 1143 ? 1148 : 13219, target).second, 0);
    EXPECT_FALSE(agentMaps("blocks")) << "mapped after the fork's close";

    // Another reply in between lets it go too; the next read maps it again.
    const Value again = openToRead(client, code, "blocks");
    EXPECT_EQ(readAt(client, code, again, kMiB, 2 * kMiB).second, 0);
    ASSERT_TRUE(agentMaps("blocks"));
    EXPECT_EQ(readAt(client, code, again, 0, 100).second, 0) << "a small read, copied";
    EXPECT_FALSE(agentMaps("blocks")) << "mapped after a reply of another kind";
    EXPECT_EQ(ask(code == 1143 ? 1148 : 13219, again).second, 0);

    // A session that ends (its fork still open) lets it go.
    ha::test::ProtocolClient other;
    ASSERT_TRUE(ha::test::logIn(other, agent.port()));
    const Value otherTarget = openToRead(other, code, "blocks");
    EXPECT_EQ(readAt(other, code, otherTarget, 0, 2 * kMiB).second, 0);
    ASSERT_TRUE(agentMaps("blocks"));
    other.close();
    EXPECT_TRUE(ha::test::waitUntil([&] { return !agentMaps("blocks"); }, 30)) << "mapped after the session ended";
  }
}

namespace {

// The file's bytes.
Bytes contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Writes of megabytes: a binary property list's data is kept where the socket put it (in
// memory, or in pipes when larger) and written from there; every other request form is
// decoded whole. Each form stores exactly the bytes asked for, where asked, and nothing of
// the data beyond the count.
TEST_F(AgentForkCommands, LargeWritesStoreTheRequestDataInEveryRequestForm) {
  struct Case {
    uint32_t code;
    ha::FourCC format;
    bool xml;
    size_t size = (3 << 20) + 4321;
  };
  const Case cases[] = {{1146, ha::kFormatPropertyList, false},    {1146, ha::kFormatPropertyList, true},
                        {1146, ha::kFormatPropertyListZLib, false}, {1146, ha::kFormatPropertyListLZ4, false},
                        {1146, ha::kFormatArchive, false},         {13218, ha::kFormatPropertyList, false},
                        {13218, ha::kFormatArchiveZLib, false},    {1169, ha::kFormatPropertyList, false},
                        {1169, ha::kFormatRaw, false},
                        {1146, ha::kFormatPropertyList, false, kReadIntoPipes + 4321},
                        {13218, ha::kFormatPropertyList, false, kReadIntoPipes + 4321}};
  constexpr size_t kKept = 100;    // bytes of the file before the place written
  constexpr size_t kBeyond = 777;  // bytes of the data past the count (1146, 13218)
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.format.str() << (c.xml ? " XML" : "") << ", " << c.size
                                    << " bytes");
    const std::string name = "written" + std::to_string(n++);
    std::ofstream(path(name), std::ios::binary) << std::string(kKept + 50, 'x');
    Bytes data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 29 + (i >> 10) + n);
    const Value readWrite = Value::integer(3, NumType::Int);
    auto [opened, code] = c.code == 13218 ? ask(13212, args({Value(path(name)), Value("data"), readWrite}))
                                          : ask(1140, args({reference(name), ha::test::forkNameArgument(u""), readWrite}));
    ASSERT_EQ(code, 0);
    const Value target = c.code == 13218 ? opened : Value::integer(int16_t(opened.intValue()), NumType::Short);
    size_t count = data.size();
    Value arguments(data);
    if (c.code == 1169) {
      ASSERT_EQ(ask(1168, Value::integer(int32_t(opened.intValue()), NumType::Int)).second, 0);
      ASSERT_EQ(ask(1142, args({target, Value::integer(kKept, NumType::LongLong), Value::integer(1, NumType::Short)}))
                    .second,
                0);
    } else {
      count -= kBeyond;
      arguments = args({target, Value::integer(kKept, NumType::LongLong), Value::integer(1, NumType::Short),
                        Value::integer(int64_t(count), NumType::LongLong), Value(data)});
    }
    auto request = ha::test::agentRequest(ha::FourCC(c.code), arguments);
    request.dataFormat = c.format;
    request.xmlPropertyList = c.xml;
    auto reply = client.call(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, 0);
    ASSERT_TRUE(reply->value && reply->value->find("1"));
    EXPECT_EQ(reply->value->find("1")->longLongValue(), int64_t(count));
    EXPECT_EQ(ask(c.code == 13218 ? 13219 : 1148, target).second, 0);
    Bytes expected(kKept, 'x');
    expected.insert(expected.end(), data.begin(), data.begin() + ptrdiff_t(count));
    const Bytes got = contentsOf(path(name));
    EXPECT_TRUE(got == expected) << got.size() << " bytes, " << expected.size() << " expected";
    ::unlink(path(name).c_str());  // the small volume holds a few of them only
  }
}

// A write that fails part-way, because the volume fills or because the request never
// arrives whole, is never answered as done: the disk-full code for the first; for the
// second no byte of the request reaches the file and the session ends.
TEST_F(AgentForkCommands, LargeWritesThatFailPartWayAreNotAnsweredAsDone) {
  const Value readWrite = Value::integer(3, NumType::Int);
  auto [opened, code] = ask(1140, args({reference("file"), ha::test::forkNameArgument(u""), readWrite}));
  ASSERT_EQ(code, 0);
  const Value fork = Value::integer(int16_t(opened.intValue()), NumType::Short);
  for (const size_t size : {kReadIntoMemory, kReadIntoPipes}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    Bytes data(size, 0xA5);
    auto write = ha::test::agentRequest(
        ha::FourCC(1146u), args({fork, Value::integer(0, NumType::LongLong), Value::integer(1, NumType::Short),
                                 Value::integer(int64_t(data.size()), NumType::LongLong), Value(data)}));

    // Cut off in the middle of its data: the agent waits for the rest, then sees the end.
    ha::test::ProtocolClient cut;
    ASSERT_TRUE(ha::test::logIn(cut, agent.port()));
    auto [cutFork, cutOpened] =
        ha::test::askAgent(cut, 1140, args({reference("file"), ha::test::forkNameArgument(u""), readWrite}));
    ASSERT_EQ(cutOpened, 0);
    auto bytes = cut.encodeRequest(ha::test::agentRequest(
        ha::FourCC(1146u), args({Value::integer(int16_t(cutFork.intValue()), NumType::Short),
                                 Value::integer(0, NumType::LongLong), Value::integer(1, NumType::Short),
                                 Value::integer(int64_t(data.size()), NumType::LongLong), Value(data)})));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(cut.sendRaw(std::span<const uint8_t>(bytes->data(), bytes->size() / 2)));
    ASSERT_EQ(::shutdown(cut.descriptor(), SHUT_WR), 0);
    EXPECT_TRUE(cut.peerClosed(30));
    EXPECT_EQ(contentsOf(path("file")), Bytes({'c', 'o', 'n', 't', 'e', 'n', 't'}));

    // The volume holds less than the data: part of it may land, the answer is the failure.
    fillVolumeLeaving(1 << 20);
    auto reply = client.call(write);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, ha::kDiskFullErr);
    ASSERT_TRUE(reply->value && reply->value->find("0"));
    EXPECT_EQ(reply->value->find("0")->intValue(), ha::kDiskFullErr);
    // The file as it was, and the room back, for the next size.
    std::ofstream(path("file")) << "content";
    ASSERT_EQ(::unlink(path("filler").c_str()), 0);
  }
}

// A file-I/O write is one write of the system's: on a volume that fills part-way its answer
// is the count that landed (or the disk-full code when none did), never the whole.
TEST_F(AgentForkCommands, AFileIOWriteThatFillsTheVolumeAnswersWhatLanded) {
  for (const size_t size : {kReadIntoMemory, kReadIntoPipes}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    auto [fd, opened] = ask(13212, args({Value(path("file")), Value("data"), Value::integer(3, NumType::Int)}));
    ASSERT_EQ(opened, 0);
    const Bytes data = patterned(size, 1);
    fillVolumeLeaving(1 << 20);
    auto reply = client.call(write(13218, fd, int64_t(data.size()), data));
    ASSERT_TRUE(reply && reply->value && reply->value->find("0") && reply->value->find("1"));
    const Bytes got = contentsOf(path("file"));
    const int64_t count = reply->value->find("1")->longLongValue();
    EXPECT_EQ(reply->header.errCode, 0);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, int64_t(data.size()));
    EXPECT_TRUE(got == Bytes(data.begin(), data.begin() + count)) << got.size() << " bytes in the file, " << count
                                                                  << " answered";
    EXPECT_EQ(ask(13219, fd).second, 0);
    // The file as it was, and the room back, for the next size.
    std::ofstream(path("file")) << "content";
    ASSERT_EQ(::unlink(path("filler").c_str()), 0);
  }
}

// Large writes that are refused leave their data behind with them: the requests sent at
// once behind them are read and answered whole, and only the accepted writes land.
TEST_F(AgentForkCommands, RefusedLargeWritesLeaveTheRequestsBehindThemWhole) {
  auto fork = [&](int32_t permission) {
    auto [number, code] = ask(1140, args({reference("file"), ha::test::forkNameArgument(u""),
                                          Value::integer(permission, NumType::Int)}));
    EXPECT_EQ(code, 0);
    return Value::integer(int16_t(number.intValue()), NumType::Short);
  };
  for (const size_t base : {size_t(0), kReadIntoPipes}) {
    SCOPED_TRACE(testing::Message() << "sizes from " << base << " bytes up");
    const Value readOnly = fork(1), readWrite = fork(3);
    auto [fd, opened] = ask(13212, args({Value(path("file")), Value("data"), Value::integer(3, NumType::Int)}));
    ASSERT_EQ(opened, 0);
    const Bytes refused = patterned(base + (4 << 20), 2), accepted = patterned(base + (2 << 20) + 123, 3),
                last = patterned(base + (1 << 20) + 5, 4);
    const int64_t all = int64_t(refused.size());
    struct Case {
      const char* what;
      ha::test::ProtocolRequest request;
      int32_t code;
    } cases[] = {
        {"to a fork open for reading", write(1146, readOnly, all, refused), ha::kWritePermissionErr},
        {"of more than was sent", write(1146, readWrite, all + 1, refused), ha::kParamErr},
        {"to no open fork", write(1146, Value::integer(999, NumType::Short), all, refused), ha::ops::kRefNumErr},
        {"accepted", write(1146, readWrite, int64_t(accepted.size()), accepted), 0},
        {"to no open descriptor", write(13218, Value::integer(999999, NumType::LongLong), all, refused),
         ha::ops::kNotOpenErr},
        {"of more than was sent by descriptor", write(13218, fd, all + 1, refused), ha::kParamErr},
        {"accepted by descriptor, part of it", write(13218, fd, int64_t(last.size()) - 5, last), 0},
    };
    Bytes sent;
    for (const auto& c : cases) {
      auto bytes = client.encodeRequest(c.request);
      ASSERT_TRUE(bytes);
      sent.insert(sent.end(), bytes->begin(), bytes->end());
    }
    ASSERT_TRUE(client.sendRaw(sent));
    for (const auto& c : cases) {
      auto reply = client.readReply(60);
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->header.errCode, c.code) << c.what;
    }
    Bytes expected(last.begin(), last.end() - 5);
    expected.insert(expected.end(), accepted.begin() + ptrdiff_t(expected.size()), accepted.end());
    EXPECT_TRUE(contentsOf(path("file")) == expected);
    for (const Value& number : {readOnly, readWrite}) EXPECT_EQ(ask(1148, number).second, 0);
    EXPECT_EQ(ask(13219, fd).second, 0);
  }
}
