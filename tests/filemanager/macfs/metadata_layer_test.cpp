// labels: integration
// The metadata layer on a real folder tree: flags split between inode flags and the private
// word, dates and Finder info the volume cannot hold, and a symbolic link's own metadata
// that never reaches its target. Trusted attributes need root: the tests skip without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

using namespace ha;
using namespace ha::macfs;

namespace {

// Changes flags, dates and Finder info through the store, then reads them back through it and, for
// inode flags, also through lsattr; chattr plays the other program that changes them meanwhile.
// Every test starts from a fresh file, folder, fifo and a link to the file, so both kinds of flag
// storage and the split between link and target can be checked. The inode flags set on the way
// must be cleared before the tree is removed.
struct MetadataLayer : ::testing::Test {
  test::TempDir tree;
  LinuxStore store;

  void SetUp() override {
    HA_REQUIRE_ROOT();
    std::ofstream(tree / "file") << "content";
    ASSERT_EQ(::mkdir((tree / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", (tree / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
  }
  // Not even root can delete an immutable or append-only item, and the tree is removed only when
  // the fixture is destroyed, after this. The link and the fifo are left out because their flags
  // never become inode flags.
  void TearDown() override {
    std::system(("chattr -i -a '" + (tree / "file").string() + "' '" + (tree / "folder").string() +
                 "' 2>/dev/null")
                    .c_str());
  }
  Item at(const char* name) { return Item::atPath((tree / name).string()); }
  uint32_t flagsOf(const char* name) { return *store.flags(at(name), LinkMode::Link); }
  // The letters lsattr prints before the path, such as i for immutable or d for no dump. -d asks
  // about a folder itself instead of its entries. The zeroed buffer makes the result an empty
  // string when nothing could be read.
  std::string lsattr(const char* name) {
    std::string cmd = "lsattr -d '" + (tree / name).string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512] = {};
    if (p) {
      (void)!::fgets(buf, sizeof buf, p);
      ::pclose(p);
    }
    std::string s(buf);
    return s.substr(0, s.find(' '));
  }
};

TEST_F(MetadataLayer, UserAndSystemImmutableShareTheInodeFlagButStayApart) {
  for (uint32_t bit : {kUserImmutable, kSystemImmutable}) {
    SCOPED_TRACE(bit);
    // In the second round the file is still immutable from the first, and Linux refuses attribute
    // writes on such an inode, so the store must lift the flag before it can change its private
    // word.
    ASSERT_TRUE(store.setFlags(at("file"), bit | kUserHidden | kUserNoDump, LinkMode::Link));
    EXPECT_EQ(flagsOf("file"), bit | kUserHidden | kUserNoDump);
    // Both rounds show the same i, so what tells the user bit from the system bit can only come
    // from the private word.
    EXPECT_NE(lsattr("file").find('i'), std::string::npos);
    EXPECT_NE(lsattr("file").find('d'), std::string::npos);
  }
  ASSERT_TRUE(store.setFlags(at("file"), 0, LinkMode::Link));
  EXPECT_EQ(flagsOf("file"), 0u);
  EXPECT_EQ(lsattr("file").find('i'), std::string::npos);
}

TEST_F(MetadataLayer, InodeFlagsChangedByOtherProgramsWinAndCompressionIsNeverReported) {
  // The compressed bit is accepted without an error but is missing when the flags are read back.
  ASSERT_TRUE(store.setFlags(at("folder"), kUserImmutable | kUserCompressed, LinkMode::Link));
  EXPECT_EQ(flagsOf("folder"), kUserImmutable);
  ASSERT_EQ(std::system(("chattr -i '" + (tree / "folder").string() + "'").c_str()), 0);
  // The private word was written for a user immutable folder, but the inode no longer has the
  // flag, so the stored bit must not bring it back.
  EXPECT_EQ(flagsOf("folder"), 0u);
  ASSERT_EQ(std::system(("chattr +a '" + (tree / "file").string() + "'").c_str()), 0);
  // The store never set a flag on this file, so nothing says whose append flag it is, and it is
  // reported as the system one.
  EXPECT_EQ(flagsOf("file"), kSystemAppend);
  EXPECT_EQ(store.setFlags(at("file"), kSystemRestricted, LinkMode::Link).error(), kDarwinEPERM);
}

TEST_F(MetadataLayer, ALinkAndAFifoKeepTheirFlagsInTheirOwnAttribute) {
  ASSERT_TRUE(store.setFlags(at("link"), kUserImmutable | kUserHidden, LinkMode::Link));
  ASSERT_TRUE(store.setFlags(at("fifo"), kUserHidden, LinkMode::Link));
  EXPECT_EQ(flagsOf("link"), kUserImmutable | kUserHidden);
  EXPECT_EQ(flagsOf("fifo"), kUserHidden);
  // Had the call followed the link, its target would now report these flags.
  EXPECT_EQ(flagsOf("file"), 0u);
  EXPECT_EQ(lsattr("file").find('i'), std::string::npos);
}

TEST_F(MetadataLayer, DatesAndFinderInfoTheVolumeCannotHoldAreKeptPrivately) {
  auto before = store.metadata(at("file"), LinkMode::Link);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->backupDate);
  EXPECT_FALSE(before->finderInfo);
  ASSERT_TRUE(before->status.created);
  // Until a creation date is set, the volume's own birth time stands in for it.
  EXPECT_EQ(before->creationDate, *before->status.created);

  // The creation date lies in the year 2000, long before the file's real birth time. Linux has no
  // call to set a birth time, so reading this value back proves it was stored apart.
  const Timestamp created{946684800, 5}, backup{1600000000, 0};
  FinderInfo info{};
  info[0] = 'T';
  info[8] = 0x40;  // invisible
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(store.setCreationDate(at(name), created, LinkMode::Link));
    ASSERT_TRUE(store.setBackupDate(at(name), backup, LinkMode::Link));
    ASSERT_TRUE(store.setFinderInfo(at(name), info, LinkMode::Link));
    auto m = store.metadata(at(name), LinkMode::Link);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->creationDate, created);
    EXPECT_EQ(*m->backupDate, backup);
    EXPECT_EQ(*m->finderInfo, info);
  }
  // The link's Finder info is its own; zeros remove what is stored.
  ASSERT_TRUE(store.setFinderInfo(at("file"), FinderInfo{}, LinkMode::Link));
  // Both items held the same info until the file's was cleared, so only now can a mix-up show: the
  // link must keep its own, and reading through it to the target must find none.
  EXPECT_FALSE(store.metadata(at("file"), LinkMode::Link)->finderInfo);
  EXPECT_EQ(*store.metadata(at("link"), LinkMode::Link)->finderInfo, info);
  EXPECT_FALSE(store.metadata(at("link"), LinkMode::Target)->finderInfo);
}

}  // namespace
