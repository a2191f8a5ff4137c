// labels: unit
// The logic of the catalog operations over the in-memory store: the attribute request and
// the decoding of its reply, exact date fractions, the order of a write and the platform's
// fall-backs, the routes and switches of a read, and the bulk read's end, abort and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "filemanager/console_capture.h"
#include "filemanager/memory_store.h"
#include "filemanager/ops/catalog_bulk.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"

using namespace ha;
using namespace ha::ops;
using macfs::ItemKind;

namespace {

uint16_t finderFlags(const FSCatalogInfo& r) {
  uint16_t f;
  std::memcpy(&f, r.finderInfo + 8, 2);
  return f;
}
uint32_t fileType(const FSCatalogInfo& r) {
  uint32_t t;
  std::memcpy(&t, r.finderInfo, 4);
  return t;
}

TEST(AttributeRequest, EachBitmapBitAsksForItsAttributesAndSizesTheReplyForEitherKind) {
  struct Case {
    uint32_t bitmap;
    AttributeRequest request;
    uint32_t size;
  } cases[] = {
      {0, {ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE, 0, 0}, 28},
      {kFSCatInfoTextEncoding | kFSCatInfoCreateDate, {0x80000308, 0, 0}, 28 + 4 + 16},
      {kFSCatInfoFinderInfo, {0x80000008 | 0x4000 | 0x278000, 0, 0}, 28 + 32 + 20},
      {kFSCatInfoFinderXInfo, {0x80004008, 0, 0}, 28 + 32},
      {kFSCatInfoNodeFlags, {0x80278008, 0x1, 0x1}, 28 + 20 + 8},
      {kFSCatInfoUserPrivs | kFSCatInfoPermissions, {0x80278008, 0, 0}, 28 + 20},
      {kFSCatInfoNodeID | kFSCatInfoParentDirID, {0x86000008, 0, 0}, 28 + 16},
      {kFSCatInfoValence | kFSCatInfoDataSizes | kFSCatInfoRsrcSizes, {0x80000008, 0x2, 0x3600}, 28 + 4 + 32},
      {0xFFFF | kFSCatInfoUserPrivs, {0x8627FF08, 0x3, 0x3601}, 28 + 4 + 80 + 32 + 20 + 16 + 8 + 4 + 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitmap);
    AttributeRequest got;
    EXPECT_EQ(contructAttributeListRequest(&got, c.bitmap), c.size);
    EXPECT_EQ(got, c.request);
  }
}

TEST(CatalogDates, EveryFractionFromZeroTo65534RoundTripsAndReadingTruncates) {
  int64_t seconds1970;
  uint32_t nanoseconds1970;
  for (uint32_t f = 0; f <= 65534; ++f) {
    const UTCDateTime d{0, 3500000000u, uint16_t(f)};
    int64_t seconds;
    uint32_t ns;
    GU_UnixTimeFromUTCDateTime(d, &seconds, &ns);
    const UTCDateTime back = GU_UTCDateTimeFromUnixTime(seconds, ns);
    ASSERT_EQ(std::memcmp(&back, &d, 8), 0) << f;
  }
  EXPECT_EQ(GU_UTCDateTimeFromUnixTime(1, 500000000).fraction, 32767);
  EXPECT_EQ(GU_UTCDateTimeFromUnixTime(1, 999999999).fraction, 65534);
  // 1970 is a date the record holds, and reads back as itself; only the record's zero (1904's
  // first second) is "no date".
  const UTCDateTime epoch = GU_UTCDateTimeFromUnixTime(0, 0);
  EXPECT_EQ((uint64_t(epoch.highSeconds) << 32 | epoch.lowSeconds), 2082844800ull);
  GU_UnixTimeFromUTCDateTime(epoch, &seconds1970, &nanoseconds1970);
  EXPECT_EQ(seconds1970, 0);
  EXPECT_EQ(nanoseconds1970, 0u);
  const UTCDateTime origin = GU_UTCDateTimeFromUnixTime(-2082844800LL, 0);
  EXPECT_EQ(origin.highSeconds | origin.lowSeconds, 0u);
  const UTCDateTime early = GU_UTCDateTimeFromUnixTime(-3000000000LL, 0);
  EXPECT_EQ(early.lowSeconds, 1u);  // before 1904: the earliest time
  const UTCDateTime d = GU_UTCDateTimeFromUnixTime(1700000000, 0);
  EXPECT_EQ((uint64_t(d.highSeconds) << 32 | d.lowSeconds), 1700000000ull + 2082844800ull);
  int64_t s;
  uint32_t ns;
  GU_UnixTimeFromUTCDateTime({0, 5, 65535}, &s, &ns);
  EXPECT_EQ(ns, 999999999u);
}

AttributeReply replyOf(uint32_t objectType, uint32_t bitmap) {
  AttributeReply r;
  AttributeRequest request;
  contructAttributeListRequest(&request, bitmap);
  r.returned = request;
  r.objectType = objectType;
  return r;
}

TEST(AttributeReplyDecoding, LinksFoldersAndFilesThatOnlyClaimToBeLinks) {
  // A symbolic link is "slnk"/"rhap" with the alias flag whatever is asked.
  FSCatalogInfo link{};
  interpretInfo(0, replyOf(kObjectLink, 0), &link);
  EXPECT_EQ(fileType(link), kSymbolicLinkType);
  EXPECT_EQ(finderFlags(link), kFinderIsAlias);
  EXPECT_EQ(link.nodeFlags & kNodeIsDirectory, 0);

  // A regular file whose stored type is "slnk" loses type, creator and alias flag.
  auto fake = replyOf(kObjectRegular, kFSCatInfoFinderInfo);
  std::memcpy(fake.finderInfo.data(), "slnkrhap\x80\x00\x00\x05", 12);
  FSCatalogInfo r{};
  interpretInfo(kFSCatInfoFinderInfo, fake, &r);
  EXPECT_EQ(fileType(r), 0u);
  EXPECT_EQ(finderFlags(r), 0);
  EXPECT_EQ(r.finderInfo[10], 0x05);  // the location word in host order

  // A file's fields are converted one by one; the hidden flag adds "invisible".
  auto file = replyOf(kObjectRegular, kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo);
  std::memcpy(file.finderInfo.data(), "TEXTttxt\x01\x00", 10);
  file.finderInfo[28] = 0x12;  // put-away folder, big-endian
  file.flags = macfs::kUserHidden;
  FSCatalogInfo f{};
  interpretInfo(kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo, file, &f);
  EXPECT_EQ(fileType(f), 0x54455854u);
  EXPECT_EQ(finderFlags(f), 0x0100 | kFinderIsInvisible);
  EXPECT_EQ(f.extFinderInfo[15], 0x12);

  // A folder's Finder info is eight 16-bit words; it is always marked a folder, and a link
  // count of two or more (which Linux folders never report) would be the only way to the flag.
  auto folder = replyOf(kObjectFolder, kFSCatInfoFinderInfo | kFSCatInfoNodeFlags);
  folder.finderInfo[0] = 0x12;
  folder.finderInfo[1] = 0x34;
  folder.linkCount = 1;
  FSCatalogInfo d{};
  d.nodeFlags = kNodeHardLinks;
  interpretInfo(kFSCatInfoFinderInfo | kFSCatInfoNodeFlags, folder, &d);
  EXPECT_EQ(d.nodeFlags, kNodeIsDirectory);
  EXPECT_EQ(d.finderInfo[0], 0x34);
  EXPECT_EQ(d.finderInfo[1], 0x12);
}

TEST(AttributeReplyDecoding, AttributesNotReturnedReadZero) {
  auto r = replyOf(kObjectRegular, 0xFFFF);
  r.returned = {ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE, 0, 0};
  r.modified = {1700000000, 500000000};
  r.dataLength = 99;
  r.linkCount = 3;
  FSCatalogInfo rec;
  std::memset(&rec, 0xAB, sizeof rec);
  interpretInfo(kFSCatInfoContentMod | kFSCatInfoDataSizes | kFSCatInfoNodeID | kFSCatInfoNodeFlags, r, &rec);
  EXPECT_EQ(rec.contentModDate.lowSeconds, 0u);
  EXPECT_EQ(rec.contentModDate.fraction, 0);
  EXPECT_EQ(rec.dataLogicalSize, 0u);
  EXPECT_EQ(rec.nodeID, 0u);
  EXPECT_EQ(rec.nodeFlags & kNodeHardLinks, 0);
}

struct CatalogOperations : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  void SetUp() override {
    store->add("/", ItemKind::Directory).add("/f", ItemKind::File).add("/dir", ItemKind::Directory);
  }
  macfs::ItemRef ref(const std::string& path) { return *store->referenceForPath(path); }
  std::vector<std::string> callsOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& c : store->calls)
      if (c.rfind(kind, 0) == 0) out.push_back(c);
    return out;
  }
};

FSCatalogInfo fullRecord() {
  FSCatalogInfo r{};
  r.createDate = {0, 3000000000u, 0};
  r.contentModDate = {0, 3100000000u, 0};
  r.permissions.userID = 7;
  r.permissions.mode = 0644;
  r.finderInfo[0] = 'T';
  return r;
}

TEST_F(CatalogOperations, AWriteUnlocksFirstLocksLastAndWritesALaterCreationDateAfterTheRest) {
  constexpr uint32_t kAll = 0x1F63;
  store->flagWords["/f"] = macfs::kUserImmutable | macfs::kUserHidden;
  auto record = fullRecord();
  record.backupDate = {0, 2900000000u, 0};
  EXPECT_EQ(setCatalog(*fm, *store, record, kAll, ref("/f")).value, 0);
  const std::vector<std::string> unlocking = {"chflags /f 32768", "lchown /f 7 0", "chmod /f 420", "times /f",
                                              "created /f", "backup /f", "finderinfo /f"};
  EXPECT_EQ(store->calls, unlocking);

  store->calls.clear();
  record.nodeFlags = kNodeLocked;
  record.createDate = {0, 3200000000u, 0};  // after the modification date
  EXPECT_EQ(setCatalog(*fm, *store, record, kAll, ref("/f")).value, 0);
  ASSERT_FALSE(store->calls.empty());
  EXPECT_EQ(store->calls.front(), "lchown /f 7 0");
  EXPECT_EQ(store->calls[store->calls.size() - 2], "created /f");  // the creation date after the rest
  EXPECT_EQ(store->calls.back(), "chflags /f 32770");              // and the lock after everything
}

// A lock that cannot be set leaves the item as it was: every field the write changed is put
// back, and the write fails.
TEST_F(CatalogOperations, AWriteWhoseLockFailsPutsBackWhatItWrote) {
  constexpr uint32_t kAll = 0x1F63;
  store->refusedBits = macfs::kUserImmutable;
  const auto before = store->metadata(macfs::Item::atPath("/f"), macfs::LinkMode::Link);
  ASSERT_TRUE(before);
  auto record = fullRecord();
  record.nodeFlags = kNodeLocked;
  record.createDate = {0, 3200000000u, 0};  // after the modification date
  EXPECT_NE(setCatalog(*fm, *store, record, kAll, ref("/f")).value, 0);
  EXPECT_FALSE(callsOf("created").empty()) << "the other fields were written first";
  const auto after = store->metadata(macfs::Item::atPath("/f"), macfs::LinkMode::Link);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status.mode & 07777, before->status.mode & 07777);
  EXPECT_EQ(after->status.userID, before->status.userID);
  EXPECT_EQ(after->status.modified, before->status.modified);
  EXPECT_EQ(after->creationDate, before->creationDate);
  EXPECT_EQ(after->backupDate.value_or(macfs::Timestamp{}), before->backupDate.value_or(macfs::Timestamp{}));
  EXPECT_EQ(after->finderInfo.value_or(macfs::FinderInfo{}), before->finderInfo.value_or(macfs::FinderInfo{}));
  EXPECT_EQ(after->flags, before->flags);
}

// A backup date the item already reads back is not written again: none kept reads as zero.
TEST_F(CatalogOperations, ABackupDateTheItemAlreadyHasIsNotWrittenAgain) {
  constexpr uint32_t kBackupDate = 0x200;
  FSCatalogInfo record{};
  EXPECT_EQ(setCatalog(*fm, *store, record, kBackupDate, ref("/f")).value, 0);
  EXPECT_TRUE(callsOf("backup").empty()) << "zero over none";
  record.backupDate = {0, 2900000000u, 0};
  EXPECT_EQ(setCatalog(*fm, *store, record, kBackupDate, ref("/f")).value, 0);
  EXPECT_EQ(callsOf("backup").size(), 1u);
  EXPECT_EQ(setCatalog(*fm, *store, record, kBackupDate, ref("/f")).value, 0);
  EXPECT_EQ(callsOf("backup").size(), 1u) << "the same date again";
  record.backupDate = {};
  EXPECT_EQ(setCatalog(*fm, *store, record, kBackupDate, ref("/f")).value, 0);
  EXPECT_EQ(callsOf("backup").size(), 2u) << "zero over a kept date";
}

TEST_F(CatalogOperations, TheChangeDateFallsBackAndADesperateWriteOfDatesAndPermissionsSucceeds) {
  test::ConsoleCapture log;
  fm->setAuditEnabled(true);
  auto record = fullRecord();
  EXPECT_EQ(setCatalog(*fm, *store, record, 0x1FE3, ref("/f")).value, 0);
  EXPECT_EQ(log.linesContaining("fall-back - clearing kFSCatInfoAttrMod").size(), 1u);
  EXPECT_TRUE(log.linesContaining("desperation").empty());

  // Finder info cannot be stored: everything down to the content date and permissions fails.
  store->refusedChanges = {"finderinfo"};
  store->calls.clear();
  auto r = setCatalog(*fm, *store, record, 0x1F63, ref("/f"));
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.leaves, LastError::code(0));
  EXPECT_EQ(log.linesContaining("desperation fall-back #2 - minimal set").size(), 1u);
  EXPECT_TRUE(log.linesContaining("second desperation fall-back FAILED!").empty());
}

TEST_F(CatalogOperations, PermissionsAreSetClassByClassWhenOnlyTheyFail) {
  test::ConsoleCapture log;
  fm->setAuditEnabled(true);
  store->refusedChanges = {"chmod"};
  auto record = fullRecord();
  record.permissions.userID = 0;
  record.permissions.mode = 0751;
  EXPECT_EQ(setCatalog(*fm, *store, record, kFSCatInfoPermissions | kFSCatInfoContentMod, ref("/f")).value, 0);
  // The item's mode is 0 here: owner class first, then other, then group.
  const auto chmods = callsOf("chmod");
  ASSERT_GE(chmods.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(chmods.end() - 3, chmods.end()),
            (std::vector<std::string>{"chmod /f 448", "chmod /f 449", "chmod /f 489"}));
  EXPECT_EQ(log.linesContaining("setting permissions as components").size(), 1u);
  EXPECT_EQ(log.linesContaining("User: -1").size(), 1u);

  // Nothing at all can be written: the last write's code.
  store->refusedChanges = {"chmod", "times"};
  EXPECT_EQ(setCatalog(*fm, *store, record, kFSCatInfoPermissions | kFSCatInfoContentMod, ref("/f")).value,
            kDarwinENOTSUP);
  EXPECT_EQ(setCatalog(*fm, *store, record, kFSCatInfoContentMod, macfs::ItemRef{}).value, kParamErr);
  EXPECT_EQ(setCatalogAtPath(*fm, *store, record, kFSCatInfoContentMod, std::string("/missing")).value,
            kFileNotFoundErr);
}

TEST_F(CatalogOperations, ReadsByPathTakeTheirRoutes) {
  // Volume and parent only: nothing to read at the path, the record untouched.
  auto untouched = getCatalogInfoAtPath(*fm, *store, kFSCatInfoVolume | kFSCatInfoParentDirID, std::string("/f"));
  EXPECT_EQ(untouched.value.code, 0);
  EXPECT_FALSE(untouched.value.record);
  EXPECT_EQ(getCatalogInfoFromNSPath(*fm, *store, 0x2, std::nullopt, nullptr).value.code, kDarwinEINVAL);
  EXPECT_EQ(getCatalogInfoFromNSPath(*fm, *store, 0x2, std::nullopt, nullptr, true).value.code, kParamErr);
  EXPECT_EQ(getCatalogInfoFromNSPath(*fm, *store, 0x2, std::string("/gone"), nullptr).value.code, kFileNotFoundErr);
  auto named = getCatalogInfoAtPath(*fm, *store, kFSCatInfoNodeFlags, std::string("/dir"), true);
  EXPECT_EQ(named.value.nameText, "dir");
  EXPECT_EQ(named.value.record->nodeFlags, kNodeIsDirectory);

  // The fall-back reader's own rules: the raw inode, permission bits alone, links as valence.
  store->add("/dir/sub", ItemKind::Directory).add("/dir/file", ItemKind::File);
  fm->updateSettings([](VLFileManager::Settings& s) { s.setAltAPIBehaviors(kAltFallbackReader); });
  const uint32_t bits = kFSCatInfoNodeID | kFSCatInfoValence | kFSCatInfoNodeFlags | kFSCatInfoPermissions;
  auto alt = getCatalogInfoFromNSPath(*fm, *store, bits, std::string("/dir"), nullptr);
  EXPECT_EQ(alt.value.record->nodeID, uint32_t(store->itemStatus("/dir")->inode));
  EXPECT_EQ(alt.value.record->valence, 0u);  // the memory store's link count, not its two entries
  fm->updateSettings([](VLFileManager::Settings& s) { s.setAltAPIBehaviors(0); });
  auto normal = getCatalogInfoFromNSPath(*fm, *store, bits, std::string("/dir"), nullptr);
  EXPECT_EQ(normal.value.record->valence, 2u);
}

TEST_F(CatalogOperations, ReadsByReferenceMapIDsAndAnswerTheNullReference) {
  struct Mapper : VLIDMappingDelegateProtocol {
    VLClientRecordSettings clientRecordSettings() const override { return {}; }
    uint32_t mapLocalUserToClientID(uint32_t id) const override { return id + 1000; }
    uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id + 2000; }
    uint32_t mapClientUserToLocalID(uint32_t id) const override { return id; }
    uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id; }
  } mapper;
  auto r = getCatalogInfoFromFSRef(*fm, *store, kFSCatInfoPermissions | kFSCatInfoNodeID, ref("/f"), &mapper,
                                   CatalogExtra::Name);
  EXPECT_EQ(r.value.code, 0);
  EXPECT_EQ(r.value.record->permissions.userID, 1000u);
  EXPECT_EQ(r.value.record->permissions.groupID, 2000u);
  EXPECT_EQ(*GU_CreateStringFromHFSUniStr(*r.value.name), "f");
  auto root = getCatalogInfoFromFSRef(*fm, *store, kFSCatInfoNodeID | kFSCatInfoParentDirID, ref("/"), nullptr);
  EXPECT_EQ(root.value.record->nodeID, 2u);
  EXPECT_EQ(root.value.record->parentDirID, 1u);
  // Alternate behaviour 0x2 reads the reference's path with the manager's own (identity)
  // mapping; 0x4 reads it again by reference and finds the same record.
  test::ConsoleCapture log;
  fm->updateSettings([](VLFileManager::Settings& s) { s.setAltAPIBehaviors(kAltReadByPath | kAltCrossCheck); });
  auto byPath = getCatalogInfoFromFSRef(*fm, *store, kFSCatInfoPermissions, ref("/f"), &mapper, CatalogExtra::Name);
  EXPECT_EQ(byPath.value.code, 0);
  EXPECT_EQ(byPath.value.record->permissions.userID, 0u);
  EXPECT_EQ(*GU_CreateStringFromHFSUniStr(*byPath.value.name), "f");
  EXPECT_TRUE(log.linesContaining("Catalog info mismatch").empty());
  fm->updateSettings([](VLFileManager::Settings& s) { s.setAltAPIBehaviors(0); });
  auto null = getCatalogInfoFromFSRef(*fm, *store, 0x2, macfs::ItemRef{}, nullptr, CatalogExtra::Spec);
  EXPECT_EQ(null.value.code, kParamErr);
  EXPECT_EQ(null.leaves, LastError::code(kParamErr));
  ASSERT_TRUE(null.value.spec);
  EXPECT_EQ(null.value.spec->vRefNum, 0);
}

TEST_F(CatalogOperations, ABulkReadEndsWithItsLastBatchAndAnAbortIsToldButNotLeft) {
  for (int i = 0; i < 20; ++i) store->add("/dir/n" + std::to_string(100 + i), ItemKind::File);
  store->add("/dir/a:b", ItemKind::File);
  store->add("/dir/bad\xff", ItemKind::File);
  test::ConsoleCapture log;
  auto it = openIteratorForFolder(*fm, *store, ref("/dir"));
  ASSERT_EQ(it.value.code, 0);
  auto first = getBulkCatalogInfo(*fm, *store, kFSCatInfoNodeFlags, it.value.iterator, nullptr, {true, false, true});
  EXPECT_EQ(first.value.code, 0);
  EXPECT_EQ(first.value.count, 16u);
  EXPECT_EQ(first.value.records.size(), 16u);
  EXPECT_EQ(*GU_CreateStringFromHFSUniStr(first.value.names[0]), "a/b");

  fm->updateSettings([](VLFileManager::Settings& s) { s.abortAggregation = true; });
  auto last = getBulkCatalogInfo(*fm, *store, kFSCatInfoNodeFlags, it.value.iterator, nullptr);
  EXPECT_EQ(last.value.count, 5u);  // 21 good names; the one that is not UTF-8 is left out
  EXPECT_EQ(last.value.code, kUserCanceledErr);
  EXPECT_EQ(last.leaves, LastError::code(kNoMoreItemsErr));
  EXPECT_EQ(log.linesContaining("not UTF-8").size(), 1u);

  EXPECT_EQ(closeIterator(*fm, *store, it.value.iterator).value, 0);
  EXPECT_EQ(closeIterator(*fm, *store, it.value.iterator).value, kParamErr);
  EXPECT_EQ(getBulkCatalogInfo(*fm, *store, 0, it.value.iterator, nullptr).value.code, kParamErr);
  EXPECT_EQ(openIteratorForFolder(*fm, *store, macfs::ItemRef{}).value.code, kParamErr);
  EXPECT_EQ(openIteratorForFolder(*fm, *store, ref("/f")).value.code, -1407);
}

}  // namespace
