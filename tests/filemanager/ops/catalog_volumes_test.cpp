// labels: integration
// Catalog information on loop-mounted ext4, xfs and btrfs images: every field of the record,
// by path, by reference and in bulk, checked against stat -c, lsattr, getfattr and
// os.lstat (catalog_oracle.py); the flags Linux keeps its own way; every settable field
// written and read back; the alternate reader and ignored resource forks; a bulk read of a
// thousand entries that leaves no descriptor open once the session ends; a folder moved
// between bulk reads; batches read ahead on another thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "base/errors.h"
#include "base/general_utilities.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/ops/catalog_bulk.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/collected_info.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using namespace ha;
using namespace ha::ops;

namespace {

constexpr uint32_t kEveryField = 0x2FFFF;
// Two fields are left out of path reads by default, the volume and the parent folder. The tests
// that need them pass their own bitmap or read through a reference.
constexpr uint32_t kPathFields = kEveryField & ~(kFSCatInfoVolume | kFSCatInfoParentDirID);

// Dumps the record's bytes in memory order, high digit first, so 0x4f becomes "4f". Fields that
// were not asked for and any padding are in the text too, so two equal strings mean two records
// equal in all their bytes.
std::string hex(const FSCatalogInfo& r) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  for (size_t i = 0; i < sizeof r; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

// The count takes in the "." and ".." entries and the descriptor that opendir itself holds. It is
// therefore too high by the same amount each time and serves just for comparing one call with
// another.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A failed ASSERT leaves this function, not its caller. A test that must stop as well has to wrap
// the call in ASSERT_NO_FATAL_FAILURE, as the tests do with makeTree.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Big-endian Finder info as the platform stores it: type, creator, flags, location.
std::string storedFinderInfo(const char* type, const char* creator, uint16_t flags) {
  // Starting from 32 zero bytes, the codes are copied by length and not as C strings, so both
  // arguments must have at least four readable bytes and may contain zeros. Flags 0x0400 are
  // stored as the bytes 04 00.
  std::string b(32, '\0');
  std::memcpy(b.data(), type, 4);
  std::memcpy(b.data() + 4, creator, 4);
  b[8] = char(flags >> 8);
  b[9] = char(flags);
  b[10] = 0x01, b[11] = 0x02, b[13] = 0x07, b[25] = 0x09;  // a location and an extended word
  return b;
}

// Runs its tests on a newly made image of the file system named by the parameter. Each test gets
// its own manager, so settings changed in one do not reach the next, and makeTree is called by the
// tests that want its items.
struct CatalogOnVolume : ::testing::TestWithParam<const char*> {
  std::unique_ptr<test::LoopVolume> image;
  std::shared_ptr<macfs::Store> store = macfs::linuxStore();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);

  void SetUp() override {
    HA_REQUIRE_ROOT();
    image = std::make_unique<test::LoopVolume>(GetParam());
    ASSERT_TRUE(image->ready()) << "cannot loop-mount a " << GetParam() << " image";
    // Reading must not move the access times the oracle compares later.
    run("mount -o remount,noatime '" + image->mountPoint().string() + "'");
  }
  void TearDown() override {
    // An immutable file cannot be deleted or changed even by root, so locks left by makeTree or by
    // a test that stopped halfway are lifted here. TearDown also runs when SetUp returned early,
    // hence the null check; the command's result does not matter.
    if (image && image->ready()) std::system(("chattr -R -i '" + image->mountPoint().string() + "' 2>/dev/null").c_str());
  }
  std::string at(const std::string& name) const { return (*image / name).string(); }
  // 1000 bytes; the small ext4 image (1 KiB blocks) holds at most some 900 in one attribute
  // until the fork store's overflow takes the rest.
  size_t forkSize() const { return std::string(GetParam()) == "ext4" ? 900 : 1000; }
  // Dereferences the result unchecked, so the path must exist by the time of the call.
  macfs::ItemRef refOf(const std::string& path) { return *store->referenceForPath(path); }

  // Items of every kind with something in each field.
  void makeTree() {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. Its 12 bytes are on the volume before the attributes are added and before sizes are
    // read.
    std::ofstream(at("file")) << "twelve bytes";
    const auto fi = storedFinderInfo("TEXT", "ttxt", 0x0100);
    ASSERT_EQ(::setxattr(at("file").c_str(), "user.com.apple.FinderInfo", fi.data(), 32, 0), 0);
    const std::string fork(forkSize(), 'r');
    ASSERT_EQ(::setxattr(at("file").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0), 0);
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0750), 0);
    for (const char* sub : {"folder/a", "folder/b"}) ASSERT_EQ(::mkdir(at(sub).c_str(), 0755), 0);
    std::ofstream(at("folder/c")) << "c";
    // For a folder these eight bytes are four 16-bit window coordinates instead of type and
    // creator codes: 00 10, 00 20, 00 30 and 00 40 are 16, 32, 48 and 64. Four different values
    // would show up a swap.
    const auto folderInfo = storedFinderInfo("\0\x10\0\x20", "\0\x30\0\x40", 0x0400);
    ASSERT_EQ(::setxattr(at("folder").c_str(), "user.com.apple.FinderInfo", folderInfo.data(), 32, 0), 0);
    std::ofstream(at("linked")) << "two names";
    // Both names lead to one inode but lie in different folders, so the item has two possible
    // parents. The route test has to allow for that when it reads by reference.
    ASSERT_EQ(::link(at("linked").c_str(), at("folder/second name").c_str()), 0);
    std::ofstream(at("locked")) << "locked";
    // The lock comes after the content, because an immutable file can no longer be opened for
    // writing.
    run("chattr +i '" + at("locked") + "'");
    std::ofstream(at("hidden")) << "hidden";
    ASSERT_TRUE(store->setFlags(macfs::Item::atPath(at("hidden")), macfs::kUserHidden, macfs::LinkMode::Link));
    ASSERT_EQ(::symlink("file", at("link").c_str()), 0);
    // The flag is meant for the link itself. The flag test below expects it back in the link's own
    // Finder flags, next to the alias flag.
    ASSERT_TRUE(store->setFlags(macfs::Item::atPath(at("link")), macfs::kUserHidden, macfs::LinkMode::Link));
    std::ofstream(at("fake link")) << "not a link";
    // A regular file dressed up as a link, with a link's type and creator and the alias bit
    // 0x8000. The flag test expects its flags to read as 0, so what is stored must not pass for a
    // real link.
    const auto slnk = storedFinderInfo("slnk", "rhap", 0x8000);
    ASSERT_EQ(::setxattr(at("fake link").c_str(), "user.com.apple.FinderInfo", slnk.data(), 32, 0), 0);
    // A colon is legal in a Linux name, while the catalog shows it as a slash. The bulk read below
    // checks this item as "a/colon".
    std::ofstream(at("a:colon")) << "colon";
    ASSERT_TRUE(store->setBackupDate(macfs::Item::atPath(at("a:colon")), {1700000000, 250000000}, macfs::LinkMode::Link));
  }
  std::vector<std::string> items() const {
    // The mount point is in the list because a volume's root has its own identifiers. Some of
    // these paths contain spaces, but the record and the bitmap that follow them on a line do not.
    return {image->mountPoint().string(), at("file"), at("folder"), at("folder/a"), at("folder/second name"),
            at("linked"), at("locked"), at("hidden"), at("link"), at("fake link"), at("a:colon")};
  }

  // The oracle's complaints about "<path> <record> <bitmap>" lines; empty when every field agrees.
  std::string oracle(const std::string& lines) {
    // The directory lives until the function returns, so the records file is still there while the
    // script reads it. Passing the lines through a file also keeps them clear of the limit on a
    // command's length.
    test::TempDir dir;
    std::ofstream(dir / "records") << lines;
    // Standard error is joined to the output, so a script that dies with a traceback gives a
    // non-empty answer and fails the comparison with "".
    const std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/filemanager/ops/catalog_oracle.py' '" +
                            image->mountPoint().string() + "' < '" + (dir / "records").string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // A function that returns a value cannot use ASSERT, so a bad result code is noted and the
  // record is dereferenced all the same. Callers should pass paths that exist.
  FSCatalogInfo byPath(const std::string& path, uint32_t bitmap = kPathFields) {
    auto r = getCatalogInfoFromNSPath(*fm, *store, bitmap, path, nullptr);
    EXPECT_EQ(r.value.code, 0) << path;
    return *r.value.record;
  }
};

// Collects the records of three routes, by path, by reference and in bulk, as lines of text and
// has the oracle judge them together at the end. One run of the script then covers them all.
TEST_P(CatalogOnVolume, EveryFieldAgreesWithStatLsattrGetfattrAndPythonOnEveryRoute) {
  ASSERT_NO_FATAL_FAILURE(makeTree());
  const int16_t refNum = store->volumeContaining(at("file"))->refNum;
  std::string lines;
  for (const auto& path : items()) {
    lines += path + " " + hex(byPath(path)) + " " + std::to_string(kPathFields) + "\n";
    auto byRef = getCatalogInfoFromFSRef(*fm, *store, kEveryField, refOf(path), nullptr);
    ASSERT_EQ(byRef.value.code, 0) << path;
    EXPECT_EQ(byRef.value.record->volume, refNum) << path;
    // The volume number has just been compared with the store's own. It is cleared so that the
    // text handed to the other process does not carry a number given out in this one.
    byRef.value.record->volume = 0;
    // A reference names the file, not one of its names: a file with two names may read the
    // parent of either.
    const bool twoNames = store->itemStatus(path)->linkCount > 1 && store->itemStatus(path)->kind == macfs::ItemKind::File;
    // A file with two names is judged without its parent field. A folder keeps the field even if
    // its link count is above 1, since subfolders raise that count without giving the folder a
    // second name.
    lines += path + " " + hex(*byRef.value.record) + " " +
             std::to_string(twoNames ? kEveryField & ~kFSCatInfoParentDirID : kEveryField) + "\n";
  }
  auto it = openIteratorForFolder(*fm, *store, refOf(image->mountPoint().string()));
  ASSERT_EQ(it.value.code, 0);
  // The three flags ask for records, references and names, in that order.
  auto bulk = getBulkCatalogInfo(*fm, *store, kEveryField, it.value.iterator, nullptr, {true, true, true});
  // The end code arrives together with the last entries, not in an empty call after them. makeTree
  // puts 8 items in the root, which fit in one batch of 16 even with a lost+found beside them, so
  // a single call reads everything.
  EXPECT_EQ(bulk.value.code, kNoMoreItemsErr);
  ASSERT_GE(bulk.value.count, 8u);
  for (uint32_t i = 0; i < bulk.value.count; ++i) {
    const std::string name = *GU_CreateStringFromHFSUniStr(bulk.value.names[i]);
    std::string posix = name;
    // Turns the catalog's spelling back into the one on disk, "a/colon" into "a:colon"; without it
    // the paths below would point into a folder that does not exist.
    std::replace(posix.begin(), posix.end(), '/', ':');
    auto& record = bulk.value.records[i];
    EXPECT_EQ(record.volume, refNum);
    record.volume = 0;
    lines += at(posix) + " " + hex(record) + " " + std::to_string(kEveryField) + "\n";
    EXPECT_TRUE(*store->sameItem(bulk.value.refs[i], refOf(at(posix)))) << posix;
    if (posix == "a:colon") {
      EXPECT_EQ(name, "a/colon");
    }
  }
  EXPECT_EQ(closeIterator(*fm, *store, it.value.iterator).value, 0);
  EXPECT_EQ(oracle(lines), "");
}

// A link count above 1 marks a hard link for files but not for folders, which is why "folder"
// stands among the cases. Each case compares the whole flag words, so a stray extra flag fails
// too.
TEST_P(CatalogOnVolume, OnlyFilesWithTwoNamesCarryTheHardLinkFlagAndLockAndHiddenReadBack) {
  ASSERT_NO_FATAL_FAILURE(makeTree());
  struct Case {
    const char* name;
    uint16_t nodeFlags;
    uint16_t finderFlags;
  } cases[] = {
      {"folder", kNodeIsDirectory, 0x0400},  // three links: two subfolders
      {"linked", kNodeHardLinks, 0},
      {"folder/second name", kNodeHardLinks, 0},
      {"locked", kNodeLocked, 0},
      {"hidden", 0, kFinderIsInvisible},
      {"link", 0, kFinderIsAlias | kFinderIsInvisible},
      {"fake link", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = byPath(at(c.name));
    EXPECT_EQ(r.nodeFlags, c.nodeFlags);
    uint16_t flags;
    // The flags sit at bytes 8 and 9 of the Finder info and are read in the machine's own order.
    // The attribute stores 0x0400 as 04 00, so the expected value holds only if the reader has
    // swapped the bytes.
    std::memcpy(&flags, r.finderInfo + 8, 2);
    EXPECT_EQ(flags, c.finderFlags);
  }
  uint32_t type;
  // The record is a temporary that lives to the end of the full statement, so the copy has to be
  // made in the same expression.
  std::memcpy(&type, byPath(at("link")).finderInfo, 4);
  EXPECT_EQ(type, kSymbolicLinkType);
  const auto root = getCatalogInfoFromFSRef(*fm, *store, kEveryField, refOf(image->mountPoint().string()), nullptr);
  // The root is reported as 2 with parent 1, whatever inode the file system gives it; on btrfs
  // that inode is 256.
  EXPECT_EQ(root.value.record->nodeID, 2u);
  EXPECT_EQ(root.value.record->parentDirID, 1u);
  // For other items the identifiers are inode numbers cut to 32 bits, hence the cast on the
  // expected side.
  EXPECT_EQ(getCatalogInfoFromNSPath(*fm, *store, kEveryField, at("folder/a"), nullptr).value.record->parentDirID,
            uint32_t(store->itemStatus(at("folder"))->inode));
}

// Writes all the settable fields at once together with the lock, reads them back, then unlocks and
// clears in a second write. The target is finished and unlocked before the link's turn, so the two
// rounds do not disturb each other.
TEST_P(CatalogOnVolume, EverySettableFieldRoundTripsOnAnUnlockedFileAndALink) {
  std::ofstream(at("target")) << "data";
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  for (const char* name : {"target", "link"}) {
    SCOPED_TRACE(name);
    const bool isLink = std::string(name) == "link";
    FSCatalogInfo want{};
    want.createDate = {0, 3000000000u, 1234};
    want.contentModDate = {0, 3100000000u, 65534};
    want.accessDate = {0, 3200000000u, 1};
    want.backupDate = {0, 3300000000u, 40000};
    want.permissions.userID = 1234;
    want.permissions.groupID = 5678;
    // The file type bits of a regular file stand in front of the permissions 0641. The same value
    // is used for the link, whose type must not change because of it.
    want.permissions.mode = 0100641;
    // These bytes are in the machine's order, unlike the stored ones: on a little-endian machine
    // "TXET" is the code TEXT, 00 01 are the flags 0x0100, and 5 0 6 0 are the coordinates 5 and
    // 6.
    const uint8_t finder[16] = {'T', 'X', 'E', 'T', 't', 'x', 't', 't', 0x00, 0x01, 5, 0, 6, 0, 0, 0};
    std::memcpy(want.finderInfo, finder, 16);
    want.extFinderInfo[8] = 0x42;
    want.nodeFlags = kNodeLocked;
    constexpr uint32_t kSettable = 0x1FE3;  // with the change date, which Linux cannot set
    auto set = setCatalog(*fm, *store, want, kSettable, refOf(at(name)));
    EXPECT_EQ(set.value, 0);
    auto got = byPath(at(name), kEveryField & ~(kFSCatInfoVolume | kFSCatInfoParentDirID));
    // Eight bytes cover a whole date: 2 of high seconds, 4 of low seconds and 2 of fraction.
    EXPECT_EQ(std::memcmp(&got.createDate, &want.createDate, 8), 0);
    EXPECT_EQ(std::memcmp(&got.contentModDate, &want.contentModDate, 8), 0);
    EXPECT_EQ(std::memcmp(&got.accessDate, &want.accessDate, 8), 0);
    EXPECT_EQ(std::memcmp(&got.backupDate, &want.backupDate, 8), 0);
    EXPECT_EQ(got.permissions.userID, 1234u);
    EXPECT_EQ(got.permissions.groupID, 5678u);
    EXPECT_EQ(got.nodeFlags & kNodeLocked, kNodeLocked);
    if (isLink) {
      // Linux gives symbolic links the fixed permissions 0777, so the 0641 asked for cannot appear
      // here even though the write returned 0.
      EXPECT_EQ(got.permissions.mode & 07777, 0777);
    } else {
      EXPECT_EQ(got.permissions.mode, 0100641);
      EXPECT_EQ(std::memcmp(got.finderInfo, finder, 16), 0);
      EXPECT_EQ(std::memcmp(got.extFinderInfo, want.extFinderInfo, 16), 0);
    }
    // Unlocking is part of the same write; the record then changes freely again.
    want.nodeFlags = 0;
    std::memset(want.finderInfo, 0, 16);
    std::memset(want.extFinderInfo, 0, 16);
    EXPECT_EQ(setCatalog(*fm, *store, want, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo,
                         refOf(at(name)))
                  .value,
              0);
    got = byPath(at(name), kFSCatInfoNodeFlags | kFSCatInfoFinderInfo);
    EXPECT_EQ(got.nodeFlags & kNodeLocked, 0);
    // Linux refuses user attributes on a symbolic link, so the lookup would fail there in any case
    // and prove nothing.
    if (!isLink) {
      char buf[32];
      EXPECT_LT(::lgetxattr(at(name).c_str(), "user.com.apple.FinderInfo", buf, sizeof buf), 0);  // all zero: removed
    }
  }
}

// A step of the 16-bit fraction lasts about 15,259 nanoseconds but not a whole number of them.
// Dropping the remainder both when writing and when reading would turn 1 into 0, so the conversion
// has to round. The list has the edges and the middle, and the loop adds 66 values between.
TEST_P(CatalogOnVolume, DateFractionsRoundTripThroughTheVolume) {
  std::ofstream(at("file")) << "x";
  std::vector<uint16_t> fractions = {0, 1, 2, 32767, 32768, 65533, 65534};
  for (uint32_t f = 3; f < 65534; f += 997) fractions.push_back(uint16_t(f));
  for (uint16_t f : fractions) {
    FSCatalogInfo want{};
    want.contentModDate = want.createDate = want.accessDate = {0, 3500000000u, f};
    // The bitmap 0x160 picks the three dates filled in above. The call goes straight to the store,
    // without the manager.
    ASSERT_EQ(setCatalogInfoOfPath(*store, at("file"), 0x160, want), 0);
    const auto got = byPath(at("file"), 0x160);
    EXPECT_EQ(got.contentModDate.fraction, f);
    EXPECT_EQ(got.createDate.fraction, f);
    EXPECT_EQ(got.accessDate.fraction, f);
  }
}

// The settings are changed on a live manager between reads of the same file, so each read must
// follow the setting in force at that moment and not an earlier answer.
TEST_P(CatalogOnVolume, AlternateReaderAndIgnoredResourceForks) {
  std::ofstream(at("file")) << "data";
  const std::string fork(forkSize(), 'r');
  ASSERT_EQ(::setxattr(at("file").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0), 0);
  fm->updateSettings([](VLFileManager::Settings& s) { s.setAltAPIBehaviors(kAltFallbackReader); });
  auto alt = byPath(at("file"), kFSCatInfoRsrcSizes | kFSCatInfoDataSizes | kFSCatInfoNodeID);
  EXPECT_EQ(alt.rsrcLogicalSize, forkSize());
  EXPECT_EQ(alt.rsrcPhysicalSize, forkSize());
  EXPECT_EQ(alt.dataPhysicalSize, 4u);  // the fall-back reader's rule: the logical size twice
  EXPECT_EQ(alt.nodeID, uint32_t(store->itemStatus(at("file"))->inode));

  fm->updateSettings([](VLFileManager::Settings& s) {
    // The alternate reader is switched off first, so that ignoring forks is tested on the ordinary
    // reader.
    s.setAltAPIBehaviors(0);
    s.ignoreResourceForks = true;
  });
  EXPECT_EQ(byPath(at("file"), kFSCatInfoRsrcSizes).rsrcLogicalSize, 0u);
  auto byRef = getCatalogInfoFromFSRef(*fm, *store, kFSCatInfoRsrcSizes, refOf(at("file")), nullptr);
  EXPECT_EQ(byRef.value.record->rsrcLogicalSize, 0u);
  auto it = openIteratorForFolder(*fm, *store, refOf(image->mountPoint().string()));
  auto bulk = getBulkCatalogInfo(*fm, *store, kFSCatInfoRsrcSizes, it.value.iterator, nullptr);
  ASSERT_GE(bulk.value.count, 1u);
  for (uint32_t i = 0; i < bulk.value.count; ++i) EXPECT_EQ(bulk.value.records[i].rsrcPhysicalSize, 0u);
  fm->updateSettings([](VLFileManager::Settings& s) { s.ignoreResourceForks = false; });
  // With the setting off again the full size returns: ignoring a fork hides it from the records
  // and leaves the attribute alone.
  EXPECT_EQ(byPath(at("file"), kFSCatInfoRsrcSizes).rsrcPhysicalSize, forkSize());
}

// The names go to LoopVolume as they are, and forkSize compares its parameter with "ext4", so a
// change of spelling here must be made there too.
INSTANTIATE_TEST_SUITE_P(Volumes, CatalogOnVolume, ::testing::Values("ext4", "xfs", "btrfs"));

// The 40 entries come in batches of 16, 16 and 8, which makes the third call the last. The new
// folder at the old path is empty and has another inode, so a reader that looked the path up again
// would lose entries or report the wrong parent.
TEST(CatalogBulkRead, AFolderMovedBetweenReadsKeepsGivingItsVolumeAndItselfAsParent) {
  HA_REQUIRE_ROOT();
  test::LoopVolume image("ext4");
  ASSERT_TRUE(image.ready());
  const std::string folder = (image / "a").string(), moved = (image / "b").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) std::ofstream(folder + "/" + std::to_string(i)) << i;
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  const int16_t refNum = store->volumeContaining(folder)->refNum;
  const uint32_t inode = uint32_t(store->itemStatus(folder)->inode);
  auto it = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));
  ASSERT_EQ(it.value.code, 0);
  uint32_t seen = 0;
  for (int call = 0; call < 3; ++call) {
    // After the first read another folder takes the old path: the reads follow the first one.
    if (call == 1) {
      ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    auto bulk = getBulkCatalogInfo(*fm, *store, kEveryField, it.value.iterator, nullptr, {true, false, true});
    ASSERT_EQ(bulk.value.code, call == 2 ? kNoMoreItemsErr : 0);
    for (uint32_t i = 0; i < bulk.value.count; ++i) {
      const std::string name = *GU_CreateStringFromHFSUniStr(bulk.value.names[i]);
      SCOPED_TRACE(name);
      EXPECT_EQ(bulk.value.records[i].volume, refNum);
      EXPECT_EQ(bulk.value.records[i].parentDirID, inode);
      // The expected inode has to be looked up where the files are at that moment: under the old
      // path for the first batch, under the new one afterwards.
      EXPECT_EQ(bulk.value.records[i].nodeID, uint32_t(store->itemStatus((call == 0 ? folder : moved) + "/" + name)->inode));
    }
    seen += bulk.value.count;
  }
  EXPECT_EQ(seen, 40u);
  EXPECT_EQ(closeIterator(*fm, *store, it.value.iterator).value, 0);
}

// A folder is its volume's root only while a volume is mounted on it, however often that
// changes, as the store and the catalog tell it, and as a collection tells it from the
// volume it reads with the folder's own status (not the volume of the folder's parent).
TEST(VolumeRoots, AFolderIsTheRootOnlyWhileAVolumeIsMountedOnIt) {
  HA_REQUIRE_ROOT();
  test::LoopVolume image("ext4");
  ASSERT_TRUE(image.ready());
  const std::string folder = (image / "m").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  // Works out from the store whether the folder is a root, then checks that the catalog and the
  // collection agree, and returns the answer. The null checks come first, so a failed lookup
  // counts as "not a root".
  auto isRoot = [&] {
    auto volume = store->volumeContaining(folder);
    auto status = store->itemStatus(folder);
    auto record = getCatalogInfoFromNSPath(*fm, *store, kFSCatInfoNodeID, folder, nullptr).value.record;
    // Inode numbers repeat from one file system to another, so the device must match as well.
    const bool root = volume && status && volume->device == status->device && volume->rootInode == status->inode;
    EXPECT_EQ(record && record->nodeID == macfs::kRootFolderID, root);
    auto collected = collectItemAtPath(*fm, *store, folder, kCollectOmitReference).value;
    EXPECT_EQ(collected && collected->catalog && collected->catalog->nodeID == macfs::kRootFolderID, root);
    return root;
  };
  // The second round catches an answer remembered from the first, in the mounted state as well as
  // in the unmounted one.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(isRoot());
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_TRUE(isRoot());
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
  }
  EXPECT_FALSE(isRoot());
}

// Reading the next batches' facts ahead on another thread gives what reading them in each
// call gives, batch by batch: records, references, snapshots and the end.
TEST(CatalogBulkRead, ReadAheadGivesEveryBatchAsPlainReadsDo) {
  HA_REQUIRE_ROOT();
  test::LoopVolume image("ext4");
  ASSERT_TRUE(image.ready());
  const std::string folder = (image / "many").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (int i = 0; i < 300; ++i) {
    const std::string path = folder + "/" + std::to_string(i);
    // The last digit picks the kind: 1 a folder, 2 a link, 3 a file with Finder info, 4 a file
    // without permissions, the rest plain files. With 300 entries there are 30 of each special
    // kind, spread over the batches.
    if (i % 10 == 1) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (i % 10 == 2) {
      ASSERT_EQ(::symlink("1", path.c_str()), 0);
    } else {
      std::ofstream(path) << i;
      const std::string finderInfo = storedFinderInfo("TEXT", "ttxt", 0x0400);
      if (i % 10 == 3) {
        ASSERT_EQ(::setxattr(path.c_str(), "user.com.apple.FinderInfo", finderInfo.data(), finderInfo.size(), 0), 0);
      }
      if (i % 10 == 4) {
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
      }
    }
  }
  // Reading the subfolders once stamps their access dates, which the reads below would do in
  // their own order.
  run("ls -R " + folder);
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  auto plain = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));
  auto ahead = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));
  ASSERT_EQ(plain.value.code, 0);
  ASSERT_EQ(ahead.value.code, 0);
  BulkWants wants{.records = true, .refs = true, .names = true, .posixNames = true, .metadata = true};
  for (int call = 0;; ++call) {
    // At 16 entries a batch, 300 entries take 19 calls. The limit stops the test if the end code
    // never comes.
    ASSERT_LT(call, 30);
    auto want = getBulkCatalogInfo(*fm, *store, kEveryField, plain.value.iterator, nullptr, wants).value;
    // Both reads share one set of wants, and this flag is the sole difference between them. It is
    // reset below so that the next plain read stays plain.
    wants.readAhead = true;
    auto got = getBulkCatalogInfo(*fm, *store, kEveryField, ahead.value.iterator, nullptr, wants).value;
    wants.readAhead = false;
    ASSERT_EQ(got.code, want.code);
    // The loop below indexes both results by one count, so a difference has to stop the test here.
    ASSERT_EQ(got.count, want.count);
    EXPECT_EQ(got.posixNames, want.posixNames);
    EXPECT_EQ(got.refs, want.refs);
    EXPECT_EQ(got.clientAttributes, want.clientAttributes);
    for (uint32_t i = 0; i < got.count; ++i) {
      SCOPED_TRACE(got.posixNames[i]);
      EXPECT_EQ(hex(got.records[i]), hex(want.records[i]));
      EXPECT_EQ(got.metadata[i].status.inode, want.metadata[i].status.inode);
    }
    if (got.code == kNoMoreItemsErr) break;
  }
  EXPECT_EQ(closeIterator(*fm, *store, plain.value.iterator).value, 0);
  EXPECT_EQ(closeIterator(*fm, *store, ahead.value.iterator).value, 0);
}

TEST(CatalogBulkRead, AThousandEntriesComeOnceEachWithNoMoreItemsOnTheLastBatchAndNoDescriptorOutlivesTheSession) {
  HA_REQUIRE_ROOT();
  test::LoopVolume image("ext4");
  ASSERT_TRUE(image.ready());
  auto store = macfs::linuxStore();
  const std::string folder = (image / "many").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::set<std::string> made;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "item " + std::to_string(i);
    std::ofstream(folder + "/" + name) << i;
    made.insert(name);
  }
  // The process keeps one descriptor to learn of mount changes, opened at its first look.
  macfs::MountTable::shared();
  // Taken after the shared mount table has opened its descriptor, which would otherwise look like
  // a leak at the end.
  const int baseline = openDescriptors();
  {
    // The manager lives in this inner block, so leaving the block ends the session. The iterators
    // still open then, among them one never read, must give up their descriptors.
    auto fm = VLFileManager::create(store);
    auto it = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));
    ASSERT_EQ(it.value.code, 0);
    auto second = openIteratorForFolder(*fm, *store, *store->referenceForPath(folder));  // never closed
    ASSERT_EQ(second.value.code, 0);
    // A multiset keeps repeats. The set comparison below proves that no name is missing, and the
    // size of 1000 proves that none came twice.
    std::multiset<std::string> seen;
    int calls = 0;
    for (;;) {
      auto bulk = getBulkCatalogInfo(*fm, *store, kFSCatInfoNodeFlags | kFSCatInfoDataSizes, it.value.iterator, nullptr,
                                     {true, false, true});
      ++calls;
      ASSERT_TRUE(bulk.value.code == 0 || bulk.value.code == kNoMoreItemsErr) << bulk.value.code;
      EXPECT_FALSE(bulk.value.containerChanged);
      for (uint32_t i = 0; i < bulk.value.count; ++i) seen.insert(*GU_CreateStringFromHFSUniStr(bulk.value.names[i]));
      if (bulk.value.code == kNoMoreItemsErr) {
        // 1000 is 62 times 16 plus 8, so 62 full batches are followed by one of 8 that carries the
        // end code, 63 calls in all.
        EXPECT_EQ(bulk.value.count, 1000u % 16);
        break;
      }
      EXPECT_EQ(bulk.value.count, 16u);
      ASSERT_LT(calls, 100);
    }
    EXPECT_EQ(calls, 63);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), 1000u);
    // A new file changes the folder itself. The iterator has already reached its end and must
    // still report the change.
    std::ofstream(folder + "/late") << "x";
    EXPECT_TRUE(getBulkCatalogInfo(*fm, *store, 0, it.value.iterator, nullptr).value.containerChanged);
    // Shows that the open iterators do hold descriptors; without this the final comparison could
    // pass with nothing to release.
    EXPECT_GT(openDescriptors(), baseline);
  }
  EXPECT_EQ(openDescriptors(), baseline);
}

}  // namespace

namespace {

// ramfs holds no extended attributes: the stored dates and Finder info cannot be written,
// and the platform's fall-backs still set the content date and the permissions.
TEST(CatalogWriteFallbacks, AVolumeWithoutAttributesStillTakesTheDatesAndPermissions) {
  HA_REQUIRE_ROOT();
  test::LoopVolume ram("");
  ASSERT_TRUE(ram.ready());
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  const std::string file = (ram / "file").string();
  std::ofstream(file) << "x";
  FSCatalogInfo want{};
  want.createDate = {0, 3000000000u, 0};
  want.contentModDate = {0, 3100000000u, 32768};
  want.permissions.mode = 0604;
  want.finderInfo[0] = 'T';
  // The direct call passes the volume's refusal on, while the manager's call below takes the same
  // record and bitmap, falls back and returns 0.
  EXPECT_EQ(setCatalogInfoOfPath(*store, file, 0x1F63, want), kDarwinENOTSUP);  // the volume refuses
  auto set = setCatalogAtPath(*fm, *store, want, 0x1F63, file);
  EXPECT_EQ(set.value, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // 2082844800 seconds lie between the platform's epoch and the Unix one, so 3100000000 must show
  // up in stat as 1017155200.
  EXPECT_EQ(int64_t(st.st_mtim.tv_sec), int64_t(3100000000u) - 2082844800);
  auto got = getCatalogInfoFromNSPath(*fm, *store, kFSCatInfoContentMod | kFSCatInfoFinderInfo, file, nullptr);
  EXPECT_EQ(got.value.code, 0);
  EXPECT_EQ(got.value.record->contentModDate.fraction, 32768);
  // The Finder info had nowhere to go, so it reads back as zero although the write returned 0.
  // That result does not promise that all the fields were kept.
  EXPECT_EQ(got.value.record->finderInfo[0], 0);
}

}  // namespace
