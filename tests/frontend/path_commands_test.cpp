// labels: unit
// The path commands as the dispatcher runs them: arguments read from the request, the
// operation performed over the session's store, results packed by the command table and
// the last error the reply carries.
#include <gtest/gtest.h>

#include "../filemanager/memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "frontend/core_file_manager.h"
#include "session_front_end.h"
#include "frontend/user_group_mapper.h"

using namespace ha;
using macfs::ItemKind;

namespace {

Value flags(std::initializer_list<bool> values) {
  Value set = Value::dictionary();
  int i = 0;
  for (bool v : values) set.set(std::to_string(i++), Value::boolean(v));
  return set;
}

struct ExistenceCommands : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  ha::test::SessionFrontEnd fe;
  void SetUp() override {
    store->add("/srv/file", ItemKind::File).add("/srv/folder", ItemKind::Directory);
    store->add("/srv/link-to-folder", ItemKind::SymbolicLink);
    fe.setFileManager(VLFileManager::create(store));
  }
};

struct ExistenceRow {
  Value path;
  Value exists, isDirectory, isSymbolicLink;  // replies of 1020, 1021 and 1022
  int32_t code;
};

TEST_F(ExistenceCommands, EachFormAnswersItsFlagsAndLeavesTheCode) {
  const ExistenceRow rows[] = {
      {Value("/srv/file"), Value::boolean(true), flags({true, false}), flags({true, false, false}), 0},
      {Value("/srv/folder"), Value::boolean(true), flags({true, true}), flags({true, true, false}), 0},
      {Value("/srv/link-to-folder"), Value::boolean(true), flags({true, false}), flags({true, false, true}), 0},
      // A missing item: every out-value stays NO, and the set still holds each of them.
      {Value("/srv/missing"), Value::boolean(false), flags({false, false}), flags({false, false, false}),
       kDarwinENOENT},
      // No path at all names no item.
      {Value(), Value::boolean(false), flags({false, false}), flags({false, false, false}), kDarwinENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.describe());
    fe.setLastError(-909);  // the previous command's failure must not show through
    EXPECT_EQ(fe.executeSerializedCommand(1020, row.path), row.exists);
    EXPECT_EQ(fe.lastError(), row.code);
    fe.setLastError(-909);
    EXPECT_EQ(fe.executeSerializedCommand(1021, row.path), row.isDirectory);
    EXPECT_EQ(fe.lastError(), row.code);
    fe.setLastError(-909);
    EXPECT_EQ(fe.executeSerializedCommand(1022, row.path), row.isSymbolicLink);
    EXPECT_EQ(fe.lastError(), row.code);
  }
}

TEST_F(ExistenceCommands, PackageFormAddsThePackageTest) {
  store->add("/srv/Tool.app", ItemKind::Directory);
  EXPECT_EQ(fe.executeSerializedCommand(1023, Value("/srv/Tool.app")), flags({true, true, false, true}));
  EXPECT_EQ(fe.executeSerializedCommand(1023, Value("/srv/folder")), flags({true, true, false, false}));
  EXPECT_EQ(fe.executeSerializedCommand(1023, Value("/srv/missing.app")), flags({false, false, false, false}));
  EXPECT_EQ(fe.lastError(), kDarwinENOENT);
}

// Owner and group reach the client in its own terms once the session maps accounts: the group
// has a client account of its name, so it takes that account's ID; the owner has none, so it
// keeps its local ID and is named by it.
TEST_F(ExistenceCommands, AttributesNameOwnerAndGroupAsTheClientKnowsThem) {
  store->status("/srv/file").userID = 4001;
  store->status("/srv/file").groupID = 4002;
  auto attributes = [this] {
    return fe.executeSerializedCommand(1018, Value::dictionary({{"0", Value("/srv/file")}, {"1", Value::boolean(true)}}));
  };
  const Value local = attributes();
  EXPECT_EQ(*local.find("NSFileOwnerAccountID"), Value(uint32_t(4001)));
  EXPECT_EQ(*local.find("NSFileGroupOwnerAccountID"), Value(uint32_t(4002)));

  fe.setUserGroupMapper(std::make_shared<VLUserGroupMapper>(
      userRecords({{"local-only", 4001, ""}}), groupRecords({{"staff", 4002, ""}}),
      userRecords({{"someone-else", 501, ""}}), groupRecords({{"staff", 20, ""}})));
  const Value mapped = attributes();
  EXPECT_EQ(*mapped.find("NSFileOwnerAccountID"), Value(uint32_t(4001)));
  EXPECT_EQ(*mapped.find("NSFileOwnerAccountName"), Value("4001"));
  EXPECT_EQ(*mapped.find("NSFileGroupOwnerAccountID"), Value(uint32_t(20)));
  EXPECT_EQ(*mapped.find("NSFileGroupOwnerAccountName"), Value("staff"));
  // The augmented form keeps this machine's IDs.
  const Value augmented =
      fe.executeSerializedCommand(10181, Value::dictionary({{"0", Value("/srv/file")}, {"1", Value::boolean(true)}}));
  EXPECT_EQ(*augmented.find("NSFileGroupOwnerAccountID"), Value(uint32_t(4002)));
}

TEST_F(ExistenceCommands, AttributeChangesTakeTheKnownKeysOfTheDictionary) {
  auto request = [](Value attributes, const char* path) {
    return Value::dictionary({{"0", std::move(attributes)}, {"1", Value(path)}});
  };
  const Value attributes = Value::dictionary({{"NSFileImmutable", Value::boolean(true)},
                                              {"NSFileOwnerAccountID", Value::integer(501, NumType::Int)},
                                              {"NSFileSize", Value::integer(1, NumType::Int)}});
  EXPECT_EQ(fe.executeSerializedCommand(1019, request(attributes, "/srv/file")), Value::boolean(true));
  EXPECT_EQ(fe.lastError(), 0);
  // Without a mapper the client's IDs are this machine's.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"chflags /srv/file 2", "lchown /srv/file 501 0"}));

  EXPECT_EQ(fe.executeSerializedCommand(1019, request(Value::dictionary(), "/srv/missing")), Value::boolean(false));
  EXPECT_EQ(fe.lastError(), kDarwinENOENT);
}

TEST(AttributeDictionary, DatesBecomeLinuxTimesToTheNanosecond) {
  struct Row {
    double secondsSince2001;
    macfs::Timestamp time;
  };
  for (auto [date, time] : {Row{0, {978307200, 0}}, Row{0.25, {978307200, 250000000}},
                            Row{-0.25, {978307199, 750000000}}, Row{-978307200.5, {-1, 500000000}}}) {
    EXPECT_EQ(timestampFromDate(date), time) << date;
  }
}

}  // namespace
