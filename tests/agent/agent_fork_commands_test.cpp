// labels: integration
// The fork commands over TCP against the agent binary on a loop-mounted ext4 volume: a
// resource fork written through one session by reference and read back by path through
// another (after the first session's fork was closed and stored), and a data fork read in
// blocks with read-ahead; reads of a megabyte and more in every reply form.
#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;

struct AgentForkCommands : ha::test::FileCommandsOnExt4 {
  Value reference(const std::string& name) {
    auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
};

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

// Reads of a megabyte and more are read from the file as the reply goes out (sent from the
// file itself on a plain reply, read a part at a time when the no-cache hint drops the
// file's pages after, read into the payload when it is compressed): every form delivers the
// file's bytes, the end of the file, and the mark or offset after them.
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
