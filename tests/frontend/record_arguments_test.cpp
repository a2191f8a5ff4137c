// labels: unit parser
// Hand-written golden bytes for what the record-carrying commands send and read: a catalog
// record in the client's forms with its owner mapped once, a short or long record block from
// the client, iterator tokens of any length, and result dictionaries that end at the first
// missing value.
#include <gtest/gtest.h>

#include <memory>

#include "frontend/command_args.h"
#include "frontend/command_table.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/user_group_mapper.h"

namespace ha {
namespace {

Value accounts(const char* idKey, const char* nameKey, std::initializer_list<std::pair<int32_t, const char*>> list) {
  Value::Array out;
  for (const auto& [id, name] : list) out.push_back(Value(Value::Dictionary{{idKey, Value(id)}, {nameKey, Value(name)}}));
  return Value(out);
}

// A session whose client knows this machine's daemon (1) as 2 and bin (2) as 1.
struct MappedSession {
  VLCoreFileManager fe;
  explicit MappedSession(int32_t byteOrder, int32_t width) {
    const Value server = accounts("uid", "uname", {{1, "daemon"}, {2, "bin"}});
    const Value client = accounts("uid", "uname", {{2, "daemon"}, {1, "bin"}});
    const Value serverGroups = accounts("gid", "group", {{1, "daemon"}, {2, "bin"}});
    const Value clientGroups = accounts("gid", "group", {{2, "daemon"}, {1, "bin"}});
    fe.setUserGroupMapper(std::make_shared<VLUserGroupMapper>(server.arrayValue(), serverGroups.arrayValue(),
                                                               client.arrayValue(), clientGroups.arrayValue()));
    fe.setClientByteOrder(byteOrder);
    fe.setClientDataWidth(width);
    fe.setClientINodeWidth(width);
  }
};

// `size` zero bytes with the runs given at their offsets.
Bytes golden(size_t size, std::initializer_list<std::pair<size_t, Bytes>> runs) {
  Bytes b(size);
  for (const auto& [at, run] : runs) std::copy(run.begin(), run.end(), b.begin() + long(at));
  return b;
}

FSCatalogInfo sampleRecord() {
  FSCatalogInfo r{};
  r.nodeFlags = 0x0010;
  r.volume = -3;
  r.parentDirID = 2;
  r.nodeID = 0x01020304;
  r.permissions.userID = 1;
  r.permissions.groupID = 2;
  r.permissions.mode = 040755;
  r.dataLogicalSize = 0x0102030405060708;
  r.valence = 3;
  return r;
}

TEST(RecordArguments, ACatalogRecordGoesOutInTheClientsFormWithItsOwnersMappedOnce) {
  struct Case {
    const char* what;
    int32_t byteOrder, width;
    Bytes expected;
  };
  const Case cases[] = {
      {"big-endian 32-bit", 0, 32,
       golden(144, {{0, {0x00, 0x10, 0xFF, 0xFD, 0, 0, 0, 2, 1, 2, 3, 4}},
                    {56, {0, 0, 0, 2, 0, 0, 0, 1}},
                    {66, {0x41, 0xED}},
                    {104, {1, 2, 3, 4, 5, 6, 7, 8}},
                    {136, {0, 0, 0, 3}}})},
      {"little-endian 64-bit", 1, 64,
       golden(148, {{0, {0x10, 0x00, 0xFD, 0xFF, 2, 0, 0, 0, 4, 3, 2, 1}},
                    {56, {2, 0, 0, 0, 1, 0, 0, 0}},
                    {66, {0xED, 0x41}},
                    {108, {8, 7, 6, 5, 4, 3, 2, 1}},
                    {140, {3, 0, 0, 0}}})},
  };
  for (const Case& c : cases) {
    MappedSession s(c.byteOrder, c.width);
    EXPECT_EQ(cmd::catalogRecordToClient(s.fe, sampleRecord()), c.expected) << c.what;
  }
}

TEST(RecordArguments, AClientRecordIsZeroFilledWhenShortAndCutWhenLong) {
  MappedSession s(0, 32);
  const CommandRow& row = *findCommand(1125);
  // 70 bytes: node ID and the owner's fields (client daemon 2, client bin 1), then nothing.
  const Bytes shortBlock = golden(70, {{8, {0, 0, 0, 9}}, {56, {0, 0, 0, 2, 0, 0, 0, 1}}, {66, {0x81, 0xA4}}});
  Bytes longBlock = golden(300, {{8, {0, 0, 0, 9}}, {56, {0, 0, 0, 2, 0, 0, 0, 1}}, {66, {0x81, 0xA4}}});
  std::fill(longBlock.begin() + 144, longBlock.end(), 0xEE);
  for (const Bytes& block : {shortBlock, longBlock}) {
    const Value payload(Value::Dictionary{{"0", Value(block)}});
    CommandArgs args(row, payload);
    const FSCatalogInfo r = cmd::catalogRecordArgument(s.fe, args, 0);
    // Copies: the record is packed, and the checks take their arguments by reference.
    EXPECT_EQ(uint32_t(r.nodeID), 9u);
    EXPECT_EQ(uint32_t(r.permissions.userID), 1u) << "the client's daemon is this machine's daemon";
    EXPECT_EQ(uint32_t(r.permissions.groupID), 2u) << "the client's bin is this machine's bin";
    EXPECT_EQ(int(r.permissions.mode), 0100644);
    EXPECT_EQ(uint64_t(r.dataLogicalSize), 0u);
    EXPECT_EQ(uint32_t(r.valence), 0u);
    EXPECT_EQ(uint32_t(r.textEncodingHint), 0u);
  }
}

TEST(RecordArguments, IteratorTokensAreEightBytesWhateverTheClientSends) {
  const CommandRow& row = *findCommand(1128);
  const struct {
    Value payload;
    uint64_t token;
  } cases[] = {
      {Value(Bytes{0x2A, 0, 0, 0, 0, 0, 0, 0}), 42},
      {Value(Bytes{0x2A, 0x01}), 0x012A},
      {Value(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 1},
      {Value(Bytes{}), 0},
      {Value("token"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::iteratorTokenArgument(CommandArgs(row, c.payload), 0), c.token);
  EXPECT_EQ(cmd::iteratorToken(0x0102), Value(Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(RecordArguments, ADictionaryEndsAtItsFirstMissingValue) {
  EXPECT_EQ(cmd::entriesUpToFirstMissing({{"c", Value("record")}, {"n", Value()}, {"s", Value("spec")}}),
            Value(Value::Dictionary{{"c", Value("record")}}));
  EXPECT_EQ(cmd::entriesUpToFirstMissing({{"c", Value("record")}, {"s", Value("spec")}}),
            Value(Value::Dictionary{{"c", Value("record")}, {"s", Value("spec")}}));
}

}  // namespace
}  // namespace ha
