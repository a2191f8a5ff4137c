// labels: unit parser
// The file attribute record's sequential archive against golden bytes written by hand
// (tests/fixtures/file-attributes/), both ways, and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "base/archive/sequential_archive.h"
#include "base/classic_dates.h"
#include "pane/model/file_attribute_info.h"
#include "support/hex_fixture.h"

using namespace ha;

namespace {

// The record the fixture holds.
std::shared_ptr<FileAttributeInfo> goldenRecord() {
  auto r = std::make_shared<FileAttributeInfo>();
  FSCatalogInfo& c = r->catalog;
  c.nodeFlags = 0x0001;
  c.volume = -100;
  c.parentDirID = 0x01020304;
  c.nodeID = 0x0A0B0C0D;
  c.sharingFlags = 0x11;
  c.userPrivileges = 0x22;
  c.createDate = {0x0001, 0x23456789, 0x8000};
  c.contentModDate = {0, 0xD0000000, 0};
  c.permissions = {501, 20, 0, 0x07, 0100644, 0x1122334455667788ULL};
  const uint32_t type = 0x54455854, creator = 0x74747874;  // 'TEXT', 'ttxt'
  const uint16_t flags = 0x4000;
  std::memcpy(c.finderInfo, &type, 4);
  std::memcpy(c.finderInfo + 4, &creator, 4);
  std::memcpy(c.finderInfo + 8, &flags, 2);
  c.extFinderInfo[15] = 0x5A;
  c.dataLogicalSize = 0x1234;
  c.dataPhysicalSize = 0x2000;
  c.textEncodingHint = 126;
  r->setPackageSizeCalculated(true);
  r->setHasBSDDate(true);
  r->name = "Read Me.txt";
  r->parentPath = "/Volumes/Data";
  r->bsdFlags = 0x8000;  // not archived
  return r;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t x : b) out += {digits[x >> 4], digits[x & 15], ' '};
  return out;
}

class FileAttributeArchive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FileAttributeInfo::registerArchiveClass()); }
};

TEST_F(FileAttributeArchive, WritesTheGoldenBytesAndReadsThemBack) {
  const Bytes golden = test::hexFixture("file-attributes/record.typedstream.hex");
  auto record = goldenRecord();
  // Two links and the BSD time come back only through the archive: build them that way.
  auto objects = record->archiveObjects();
  objects[7] = Value(Bytes{0, 0, 0, 0, 0x5F, 0x5E, 0x10, 0x00});
  objects[9] = Value(int32_t(2));
  auto withTime = FileAttributeInfo::fromArchiveObjects(objects);
  ASSERT_TRUE(withTime);
  withTime->catalog.permissions.fileSec = 0x1122334455667788ULL;  // never written
  withTime->setHasBSDDate(true);

  std::string error;
  auto bytes = archiveSequential(Value::object(std::make_shared<FileAttributeInfo>(*withTime)), &error);
  ASSERT_TRUE(bytes) << error;
  EXPECT_EQ(hex(*bytes), hex(golden));

  auto decoded = unarchiveSequential(golden, &error);
  ASSERT_TRUE(decoded) << error;
  auto back = std::dynamic_pointer_cast<FileAttributeInfo>(decoded->objectValue());
  ASSERT_TRUE(back);
  const FSCatalogInfo& c = back->catalog;
  EXPECT_EQ(+c.nodeFlags, 0x0001);
  EXPECT_EQ(+c.volume, -100);
  EXPECT_EQ(+c.parentDirID, 0x01020304u);
  EXPECT_EQ(+c.nodeID, 0x0A0B0C0Du);
  EXPECT_EQ(+c.createDate.highSeconds, 1);
  EXPECT_EQ(+c.createDate.lowSeconds, 0x23456789u);
  EXPECT_EQ(+c.createDate.fraction, 0x8000);
  EXPECT_EQ(+c.permissions.userID, 501u);
  EXPECT_EQ(+c.permissions.groupID, 20u);
  EXPECT_EQ(+c.permissions.userAccess, 7);
  EXPECT_EQ(+c.permissions.mode, 0100644);
  EXPECT_EQ(+c.permissions.fileSec, 0u);  // a reference from a file is never live
  EXPECT_EQ(back->fileHFSTypeStr(), "TEXT");
  EXPECT_EQ(back->fileHFSCreatorStr(), "ttxt");
  EXPECT_EQ(back->fileFinderFlags(), 0x4000);
  EXPECT_EQ(+c.extFinderInfo[15], 0x5A);
  EXPECT_EQ(+c.dataLogicalSize, 0x1234u);
  EXPECT_EQ(+c.dataPhysicalSize, 0x2000u);
  EXPECT_EQ(+c.textEncodingHint, 126u);
  EXPECT_FALSE(back->fileIsPackage());
  EXPECT_TRUE(back->packageSizeCalculated());
  EXPECT_TRUE(back->hasBSDDate());
  EXPECT_EQ(back->bsdTime, 1600000000);
  EXPECT_EQ(back->name, "Read Me.txt");
  EXPECT_EQ(back->linkCount, 2);
  // What is not archived reads back as zero: the link state, the parent, the BSD flags.
  EXPECT_FALSE(back->fileIsSymLink());
  EXPECT_FALSE(back->parentPath);
  EXPECT_EQ(back->bsdFlags, 0u);
  EXPECT_TRUE(back->isEqualTo(*withTime) == false);  // the security reference differs in memory
  withTime->catalog.permissions.fileSec = 0;
  EXPECT_TRUE(back->isEqualTo(*withTime));
}

TEST_F(FileAttributeArchive, AnEmptyNameReadsBackAsNoName) {
  auto record = goldenRecord();
  record->name.reset();
  auto bytes = archiveSequential(Value::object(record));
  ASSERT_TRUE(bytes);
  auto back = std::dynamic_pointer_cast<FileAttributeInfo>(unarchiveSequential(*bytes)->objectValue());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->name);
  // A link's type stays after the round trip; its link state does not.
  auto link = std::make_shared<FileAttributeInfo>();
  link->setBSDFileType(BSDFileType::SymbolicLink);
  const uint32_t slnk = 0x736C6E6B;
  std::memcpy(link->catalog.finderInfo, &slnk, 4);
  link->setFileIsSymLink(true);
  auto linkBack = std::dynamic_pointer_cast<FileAttributeInfo>(
      unarchiveSequential(*archiveSequential(Value::object(link)))->objectValue());
  ASSERT_TRUE(linkBack);
  EXPECT_FALSE(linkBack->fileIsSymLink());
  EXPECT_EQ(linkBack->fileHFSTypeStr(), "slnk");
  EXPECT_EQ(linkBack->fileFinderFlags() & 0x8000, 0x8000);
}

// Object lists the decoder refuses: a wrong count, a short catalog record, a name that is
// no string, a BSD time of the wrong size.
TEST_F(FileAttributeArchive, RefusesMalformedObjectLists) {
  const auto good = goldenRecord()->archiveObjects();
  ASSERT_TRUE(FileAttributeInfo::fromArchiveObjects(good));
  struct Case {
    const char* what;
    size_t index;
    Value replacement;
  };
  const Case cases[] = {
      {"catalog of 147 bytes", 0, Value(Bytes(147))},
      {"catalog as a string", 0, Value("x")},
      {"skipped block not data", 1, Value(int32_t(0))},
      {"flag not a number", 4, Value("YES")},
      {"BSD time of 7 bytes", 7, Value(Bytes(7))},
      {"name as data", 8, Value(Bytes{'a'})},
      {"link count as a string", 9, Value("2")},
  };
  for (const Case& c : cases) {
    auto objects = good;
    objects[c.index] = c.replacement;
    EXPECT_FALSE(FileAttributeInfo::fromArchiveObjects(objects)) << c.what;
  }
  auto shorter = good;
  shorter.pop_back();
  EXPECT_FALSE(FileAttributeInfo::fromArchiveObjects(shorter));

  // The same through the bytes: a record of nine objects does not decode.
  Bytes golden = test::hexFixture("file-attributes/record.typedstream.hex");
  golden.resize(golden.size() - 10);  // the link count's object cut off
  golden.push_back(0x86);
  EXPECT_FALSE(unarchiveSequential(golden));
}

}  // namespace
