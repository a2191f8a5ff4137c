// labels: unit parser
#include "net/directory_services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

using namespace ha;

namespace {

// Runs directory lookups against small account files written afresh for each fixture test, so
// those results do not depend on the machine's own accounts. The fixture writes both files, and
// service() puts a new source over their paths; the tests then ask for names, chosen attributes
// and single records. Two tests stand outside the fixture: one looks for the super user, the other
// counts how often the node list is fetched.
class DirectoryServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root, alice and bob are whole accounts. The other lines are a comment, a NIS entry, an
    // empty line, a user ID that is no number and a line with too few fields.
    write("passwd",
          "# local accounts\n"
          "root:x:0:0:root:/root:/bin/sh\n"
          "alice:x:501:20:Alice:/home/alice:/bin/sh\n"
          "\n"
          "+nisuser::::::\n"
          "broken:x:notanumber:20::/:/bin/sh\n"
          "short:x:7\n"
          "bob:x:502:20:Bob:/home/bob:/bin/sh\n");
    // The group "bad" has an empty ID and must be dropped, which leaves wheel and staff.
    write("group", "wheel:x:0:root\nstaff:x:20:alice,bob\nbad:x:\n");
    files_ = {(dir_ / "passwd").string(), (dir_ / "group").string()};
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // source reads it.
  void write(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }
  VLNDirectoryServices service() { return VLNDirectoryServices(std::make_shared<SystemDirectorySource>(files_)); }

  test::TempDir dir_;
  AccountFiles files_;
};

TEST_F(DirectoryServicesTest, ReadsTheLocalFilesSkippingWhatIsNotAnAccount) {
  auto ds = service();
  Value names = ds.getRecordsOfType(kDSRecTypeUsers);
  EXPECT_EQ(names, Value(Value::Array{Value("root"), Value("alice"), Value("bob")}));
  EXPECT_EQ(ds.nodeName(), std::string(kDSLocalNode));  // no node given: the default one
  EXPECT_EQ(ds.getRecordsOfType(kDSRecTypeGroups), Value(Value::Array{Value("wheel"), Value("staff")}));
  EXPECT_EQ(ds.getRecordsOfType("dsRecTypeStandard:Printers").count(), 0u);
}

TEST_F(DirectoryServicesTest, RecordsWithAskedAttributesHoldExactlyThose) {
  auto ds = service();
  Value users = ds.getRecordsOfTypeWithAttributes(
      kDSRecTypeUsers, "dsAttrTypeStandard:RecordName,dsAttrTypeStandard:UniqueID,dsAttrTypeNative:uidNumber");
  ASSERT_EQ(users.count(), 3u);
  // uidNumber was asked for too, but the expected record has no such key: an attribute without a
  // value is left out, not stored empty.
  Value alice = Value::dictionary();
  alice.set(kDSAttrRecordName, Value("alice"));
  alice.set(kDSAttrUniqueID, Value("501"));
  EXPECT_EQ(users.arrayValue()[1], alice);
}

TEST_F(DirectoryServicesTest, SingleRecordByExactName) {
  auto ds = service();
  Value bob = ds.getRecord("bob", kDSRecTypeUsers);
  EXPECT_EQ(bob.find(kDSAttrUniqueID)->stringValue(), "502");
  EXPECT_EQ(bob.find(kDSAttrPrimaryGroupID)->stringValue(), "20");
  EXPECT_EQ(bob.count(), 3u);
  EXPECT_EQ(ds.getRecord("bo", kDSRecTypeUsers).count(), 0u);
  // A miss gives an empty dictionary rather than null, and "bo" shows that a prefix of a name does
  // not match.
  EXPECT_TRUE(ds.getRecord("bo", kDSRecTypeUsers).isDictionary());
}

TEST_F(DirectoryServicesTest, ANodeThatCannotBeOpenedGivesEmptyResults) {
  auto ds = service();
  EXPECT_TRUE(ds.openNode(kDSLocalNode));
  EXPECT_FALSE(ds.openNode("/LDAPv3/elsewhere"));
  // The failed open also drops the node that was opened just before, so no name is left.
  EXPECT_FALSE(ds.nodeName().has_value());
  EXPECT_EQ(ds.getRecordsOfType(kDSRecTypeUsers, std::string_view("/LDAPv3/elsewhere")).count(), 0u);
  EXPECT_EQ(ds.getRecord("root", kDSRecTypeUsers, std::string_view("/nowhere")).count(), 0u);
}

TEST_F(DirectoryServicesTest, MissingFilesGiveNoRecords) {
  VLNDirectoryServices ds(std::make_shared<SystemDirectorySource>(AccountFiles{(dir_ / "none").string(), ""}));
  EXPECT_EQ(ds.getRecordsOfType(kDSRecTypeUsers).count(), 0u);
}

TEST(DirectoryServicesSearchNode, HoldsTheSuperUser) {
  VLNDirectoryServices ds;
  Value users = ds.getRecordsOfTypeWithAttributes(kDSRecTypeUsers, "dsAttrTypeStandard:UniqueID", kDSSearchNode);
  bool root = false;
  for (const auto& u : users.arrayValue()) root = root || u.find(kDSAttrUniqueID)->stringValue() == "0";
  EXPECT_TRUE(root);
}

class CountingSource : public SystemDirectorySource {
 public:
  std::vector<std::string> nodeNames() override {
    ++asked;
    return SystemDirectorySource::nodeNames();
  }
  int asked = 0;
};

TEST(DirectoryServicesNodes, AreAskedForOnce) {
  auto source = std::make_shared<CountingSource>();
  VLNDirectoryServices ds(source);
  std::vector<std::string> expected{"/Local/Default", "/Search"};
  EXPECT_EQ(ds.getNodes(), expected);
  EXPECT_EQ(ds.getNodes(), expected);
  // The second getNodes call must be answered from what the first one fetched.
  EXPECT_EQ(source->asked, 1);
}

}  // namespace
