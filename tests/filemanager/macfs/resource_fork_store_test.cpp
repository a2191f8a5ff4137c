// labels: integration
// The resource-fork store on real volumes: a fork too large for the volume's attribute
// moves to the overflow store and still follows its item through a rename, a hard link and
// a remount; a fork that fits stays in the attribute; a full volume keeps the old fork; the
// store is hidden from listings, forgets the fork of an item whose last link is removed and
// is swept of forks whose items are gone. Loop mounts need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/resource_fork_overflow.h"
#include "support/command_output.h"
#include "support/loop_volume.h"

using namespace ha;
using namespace ha::macfs;

namespace {

using ha::test::commandOutput;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 12));
  return b;
}
// The names of the item's attributes as getfattr sees them (every namespace).
std::string attributeNames(const std::string& path) {
  return commandOutput("getfattr -h --absolute-names -m - '" + path + "' | grep -v -e '^#' -e '^$' | sort");
}
size_t filesInStore(const test::LoopVolume& v) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(v / overflow::kStoreFolderName, ec);
  return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}
std::vector<std::string> listing(LinuxStore& store, const std::string& folder) {
  std::vector<std::string> names;
  auto cursor = store.openFolder(folder);
  while (cursor) {
    auto name = cursor.value()->next();
    if (!name || !*name) break;
    names.push_back(**name);
  }
  return names;
}

// A mounted volume holding "file", and the store.
struct Volume {
  test::LoopVolume v;
  LinuxStore store;
  explicit Volume(const std::string& type) : v(type) {
    if (v.ready()) std::ofstream((v / "file").string()) << "data";
  }
  std::string path(const std::string& name) const { return (v / name).string(); }
  Result<std::optional<Bytes>> fork(const std::string& name) {
    return store.resourceForkValue(Item::atPath(path(name)), LinkMode::Link);
  }
  Status setFork(const std::string& name, const Bytes& value) {
    return store.setResourceForkValue(Item::atPath(path(name)), value, LinkMode::Link);
  }
};

TEST(ResourceForkStore, LargeForkOnExt4LivesInOverflowAndFollowsItsItem) {
  HA_REQUIRE_ROOT();
  Volume vol("ext4");
  auto& v = vol.v;
  ASSERT_TRUE(v.ready());
  const Bytes fork = pattern(10 << 20, 7);

  ASSERT_TRUE(vol.setFork("file", fork));
  EXPECT_EQ(attributeNames(vol.path("file")), "trusted.halvoagent.rsrcoverflow\n");
  EXPECT_EQ(filesInStore(v), 1u);
  auto sizes = vol.store.resourceForkSizes(vol.path("file"));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->logical, fork.size());

  ASSERT_EQ(::rename(vol.path("file").c_str(), vol.path("renamed").c_str()), 0);
  ASSERT_EQ(::link(vol.path("renamed").c_str(), vol.path("linked").c_str()), 0);
  ASSERT_TRUE(v.remount());
  for (const char* name : {"renamed", "linked"}) {
    SCOPED_TRACE(name);
    auto read = vol.fork(name);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(**read == fork);
  }
  // The store folder is no entry of the volume's root.
  const auto names = listing(vol.store, v.mountPoint().string());
  EXPECT_EQ(std::count(names.begin(), names.end(), overflow::kStoreFolderName), 0);
  auto count = vol.store.entryCount(v.mountPoint().string());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, names.size());

  // Shrunk to what the attribute holds, the fork moves back and the store forgets it.
  ASSERT_TRUE(vol.setFork("linked", pattern(100, 3)));
  EXPECT_EQ(attributeNames(vol.path("renamed")), "user.com.apple.ResourceFork\n");
  EXPECT_EQ(filesInStore(v), 0u);

  ASSERT_TRUE(vol.setFork("linked", fork));
  ASSERT_TRUE(vol.store.removeResourceForkValue(Item::atPath(vol.path("renamed")), LinkMode::Link));
  EXPECT_EQ(attributeNames(vol.path("renamed")), "");
  EXPECT_EQ(filesInStore(v), 0u);
  auto none = vol.fork("renamed");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(vol.store.removeResourceForkValue(Item::atPath(vol.path("renamed")), LinkMode::Link).error(),
            kDarwinENOATTR);
}

TEST(ResourceForkStore, ForkThatFitsStaysInTheAttributeOnXfs) {
  HA_REQUIRE_ROOT();
  Volume vol("xfs");
  ASSERT_TRUE(vol.v.ready());
  const Bytes fork = pattern(60000, 1);
  ASSERT_TRUE(vol.setFork("file", fork));
  EXPECT_EQ(attributeNames(vol.path("file")), "user.com.apple.ResourceFork\n");
  EXPECT_FALSE(std::filesystem::exists(vol.v / overflow::kStoreFolderName));
  auto read = vol.fork("file");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(**read == fork);
}

TEST(ResourceForkStore, FullVolumeRefusesTheNewForkAndKeepsTheOld) {
  HA_REQUIRE_ROOT();
  Volume vol("ext4");
  ASSERT_TRUE(vol.v.ready());
  const Bytes old = pattern(1 << 20, 5);
  ASSERT_TRUE(vol.setFork("file", old));
  ASSERT_EQ(std::system(("dd if=/dev/zero of='" + vol.path("rest") + "' bs=64k >/dev/null 2>&1; true").c_str()), 0);

  auto refused = vol.setFork("file", pattern(8 << 20, 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDarwinENOSPC);
  auto read = vol.fork("file");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(**read == old);
}

TEST(ResourceForkStore, SweepRemovesForksOfItemsThatAreGone) {
  HA_REQUIRE_ROOT();
  Volume vol("ext4");
  ASSERT_TRUE(vol.v.ready());
  std::ofstream(vol.path("gone")) << "gone";
  for (const char* name : {"file", "gone"}) ASSERT_TRUE(vol.setFork(name, pattern(200000, 2)));
  ASSERT_EQ(filesInStore(vol.v), 2u);
  ASSERT_EQ(::unlink(vol.path("gone").c_str()), 0);
  EXPECT_EQ(overflow::sweep(vol.v.mountPoint().string()), 1);
  EXPECT_EQ(filesInStore(vol.v), 1u);
  auto read = vol.fork("file");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), 200000u);
}

TEST(ResourceForkStore, RemovingTheLastLinkOfAnItemForgetsItsForkAndAnotherLinkKeepsIt) {
  HA_REQUIRE_ROOT();
  Volume vol("ext4");
  ASSERT_TRUE(vol.v.ready());
  std::filesystem::create_directories(vol.path("tree/sub"));
  for (const char* name : {"tree/sub/one", "tree/two", "held"}) {
    std::ofstream(vol.path(name)) << "x";
    ASSERT_TRUE(vol.setFork(name, pattern(200000, 4)));
  }
  ASSERT_EQ(::link(vol.path("held").c_str(), vol.path("other").c_str()), 0);
  ASSERT_EQ(filesInStore(vol.v), 3u);

  ASSERT_TRUE(vol.store.removeItem(vol.path("other")));
  EXPECT_EQ(filesInStore(vol.v), 3u) << "\"held\" still names the item";
  ASSERT_TRUE(vol.store.removeItem(vol.path("tree")));
  EXPECT_EQ(filesInStore(vol.v), 1u);
  auto read = vol.fork("held");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(**read == pattern(200000, 4));
}

TEST(ResourceForkStore, VolumeWithoutUserAttributesAnswersAnError) {
  HA_REQUIRE_ROOT();
  Volume vol("");  // ramfs
  ASSERT_TRUE(vol.v.ready());
  auto refused = vol.setFork("file", pattern(10, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDarwinENOTSUP);
}

}  // namespace
