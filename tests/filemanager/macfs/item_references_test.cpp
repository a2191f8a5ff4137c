// labels: integration
// References of the Linux store on loop-mounted ext4, xfs and btrfs volumes: a reference
// keeps naming its item through renames, moves, a new process's store and dropped kernel
// caches, never names another item after a delete, and compares equal through a bind mount;
// it follows its volume, not another one mounted in its place; a volume without file
// handles is served by the registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/reference_codec.h"
#include "filemanager/ops/references.h"
#include "support/loop_volume.h"

using namespace ha;
using macfs::ItemRef;
using macfs::LinuxStore;

namespace {

struct OnVolume : ::testing::TestWithParam<std::string> {
  std::optional<test::LoopVolume> volume;

  void SetUp() override {
    HA_REQUIRE_ROOT();
    volume.emplace(GetParam());
    ASSERT_TRUE(volume->ready()) << "could not make a " << GetParam() << " volume";
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("dir/folder").c_str(), 0755), 0);
    std::ofstream(path("dir/file")) << "content";
    ASSERT_EQ(::symlink("file", path("dir/link").c_str()), 0);
  }
  std::string path(const std::string& name) const { return (*volume / name).string(); }
  static ItemRef referenceOf(LinuxStore& store, const std::string& p) {
    auto r = store.referenceForPath(p);
    EXPECT_TRUE(r) << p << " " << r.error();
    return r ? *r : ItemRef{};
  }
  static std::string pathOf(LinuxStore& store, const ItemRef& ref) {
    auto p = store.pathForReference(ref);
    return p ? *p : "error " + std::to_string(p.error());
  }
};

TEST_P(OnVolume, ReferencesFollowRenamesAndMovesAcrossRunsAndDroppedCaches) {
  LinuxStore first;
  const ItemRef file = referenceOf(first, path("dir/file"));
  const ItemRef folder = referenceOf(first, path("dir/folder"));
  const ItemRef link = referenceOf(first, path("dir/link"));
  ASSERT_EQ(macfs::decodeReference(file)->route, macfs::ReferenceFields::Route::Handle);

  // Renamed within the folder, then found by a store of a new run after the kernel forgot
  // the items' names: no memory of this run helps.
  ASSERT_EQ(::rename(path("dir/file").c_str(), path("dir/file 2").c_str()), 0);
  ASSERT_EQ(::rename(path("dir/folder").c_str(), path("dir/folder 2").c_str()), 0);
  ASSERT_EQ(::rename(path("dir/link").c_str(), path("dir/link 2").c_str()), 0);
  test::dropCaches();
  LinuxStore restarted;
  EXPECT_EQ(pathOf(restarted, file), path("dir/file 2"));
  EXPECT_EQ(pathOf(restarted, folder), path("dir/folder 2"));
  EXPECT_EQ(pathOf(restarted, link), path("dir/link 2"));

  // Moved to another folder, while the kernel still knows the items' names: held open here,
  // so that another test dropping the machine's caches meanwhile cannot make it forget.
  std::vector<UniqueFd> held;
  for (const char* name : {"file 2", "folder 2", "link 2"}) {
    ASSERT_EQ(::rename(path(std::string("dir/") + name).c_str(), path(std::string("elsewhere/") + name).c_str()), 0);
    held.emplace_back(::open(path(std::string("elsewhere/") + name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  LinuxStore again;
  EXPECT_EQ(pathOf(again, file), path("elsewhere/file 2"));
  EXPECT_EQ(pathOf(again, folder), path("elsewhere/folder 2"));
  EXPECT_EQ(pathOf(again, link), path("elsewhere/link 2"));
  held.clear();
  // A folder connects itself to its path even after the caches are dropped.
  test::dropCaches();
  EXPECT_EQ(pathOf(again, folder), path("elsewhere/folder 2"));
}

TEST_P(OnVolume, ADeletedItemIsGoneEvenWhenAnotherTakesItsName) {
  LinuxStore store;
  const ItemRef file = referenceOf(store, path("dir/file"));
  const ItemRef link = referenceOf(store, path("dir/link"));
  ASSERT_EQ(::unlink(path("dir/file").c_str()), 0);
  ASSERT_EQ(::unlink(path("dir/link").c_str()), 0);
  std::ofstream(path("dir/file")) << "another";
  ASSERT_EQ(::symlink("file", path("dir/link").c_str()), 0);
  EXPECT_EQ(store.pathForReference(file).error(), kFileNotFoundErr);
  EXPECT_EQ(store.pathForReference(link).error(), kFileNotFoundErr);
  EXPECT_EQ(*store.sameItem(file, referenceOf(store, path("dir/file"))), false);
}

TEST_P(OnVolume, ABindMountReachesTheSameItem) {
  LinuxStore store;
  auto bound = volume->bind(path("dir"));
  ASSERT_FALSE(bound.empty());
  const ItemRef direct = referenceOf(store, path("dir/file"));
  const ItemRef through = referenceOf(store, (bound / "file").string());
  EXPECT_EQ(*store.sameItem(direct, through), true);
  EXPECT_EQ(*store.sameItem(direct, referenceOf(store, path("dir/folder"))), false);
}

// The catalog's edge cases on a real tree: the root, a link itself, a name with ":".
TEST_P(OnVolume, PathsConvertAsTheClientsPlatformConvertsThem) {
  LinuxStore store;
  auto fm = VLFileManager::create();
  std::ofstream(path("dir/a:b")) << "x";
  for (const auto& p : {std::string("/"), path("dir/link"), path("dir/a:b"), path("dir/folder")}) {
    SCOPED_TRACE(p);
    auto r = ops::convertPath(*fm, store, p);
    ASSERT_EQ(r.value.code, 0);
    auto back = ops::convertFSRefToPath(*fm, store, *r.value.ref);
    EXPECT_EQ(back.value.path, p);
  }
  auto link = ops::convertPath(*fm, store, path("dir/link"));
  EXPECT_EQ(store.itemStatus(*store.pathForReference(*link.value.ref))->kind, macfs::ItemKind::SymbolicLink);
  ItemRef untouched;
  untouched.bytes[0] = 7;
  auto missing = ops::convertPath(*fm, store, path("dir/missing"));
  EXPECT_EQ(missing.value.code, kFileNotFoundErr);
  EXPECT_FALSE(missing.value.ref);
}

INSTANTIATE_TEST_SUITE_P(Volumes, OnVolume, ::testing::Values("ext4", "xfs", "btrfs"));

// Two ext4 images, the second a copy of the first under another UUID, attached to loop
// devices of their own and mounted in folders of the fixture; all undone at the end.
class SwappedVolumes : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::vector<std::string> devices, mounted;

  std::string image(const char* name) const { return (dir / name).string(); }
  std::string folder(const char* name) const { return (dir / name).string(); }
  // `image` attached to `device` (a free one when empty); the device, or empty.
  std::string attach(const std::string& image, std::string device = "") {
    const std::string named = (dir / "device").string();
    if (!test::runSettingUp(device.empty() ? "losetup -f --show " + image + " > " + named
                                           : "losetup " + device + " " + image))
      return "";
    if (device.empty()) std::getline(std::ifstream(named), device);
    devices.push_back(device);
    return device;
  }
  bool detach(const std::string& device) {
    std::erase(devices, device);
    return std::system(("losetup -d " + device).c_str()) == 0;
  }
  bool mount(const std::string& device, const std::string& at) {
    std::filesystem::create_directories(at);
    if (!test::runSettingUp("mount " + device + " " + at)) return false;
    mounted.push_back(at);
    return true;
  }
  bool unmount(const std::string& at) {
    std::erase(mounted, at);
    return std::system(("umount " + at).c_str()) == 0;
  }
  void TearDown() override {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) std::system(("umount " + *it).c_str());
    for (const auto& d : devices) std::system(("losetup -d " + d).c_str());
  }
};

// A volume unmounted and another mounted in its place on the same device number is not taken
// for the first: a reference made on the first finds it where it was mounted again.
TEST_F(SwappedVolumes, AReferenceFollowsItsVolumeNotTheOneMountedInItsPlace) {
  HA_REQUIRE_ROOT();
  std::filesystem::resize_file((std::ofstream(image("a")), image("a")), 32 << 20);
  ASSERT_TRUE(test::runSettingUp("mkfs.ext4 -q -F " + image("a")));
  const std::string device = attach(image("a"));
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(mount(device, folder("first")));
  ASSERT_EQ(::mkdir((dir / "first/dir").c_str(), 0755), 0);
  std::ofstream(dir / "first/dir/file") << "content";
  ASSERT_TRUE(unmount(folder("first")));
  // A new UUID needs a freshly checked volume (tune2fs refuses one mounted after its last
  // check, which it was unless the mount came within mkfs's second).
  ASSERT_TRUE(test::runSettingUp("cp --sparse=always " + image("a") + " " + image("b") + " && e2fsck -fp " +
                                 image("b") + " && tune2fs -U random " + image("b")));
  ASSERT_TRUE(mount(device, folder("first")));

  LinuxStore store;
  const ItemRef file = OnVolume::referenceOf(store, folder("first") + "/dir/file");
  EXPECT_EQ(OnVolume::pathOf(store, file), folder("first") + "/dir/file");

  // The copy takes the first volume's device and folder; the first comes back elsewhere.
  ASSERT_TRUE(unmount(folder("first")));
  ASSERT_TRUE(detach(device));
  ASSERT_FALSE(attach(image("b"), device).empty());
  ASSERT_TRUE(mount(device, folder("first")));
  const std::string moved = attach(image("a"));
  ASSERT_FALSE(moved.empty());
  ASSERT_TRUE(mount(moved, folder("second")));
  EXPECT_EQ(OnVolume::pathOf(store, file), folder("second") + "/dir/file");
}

TEST(WithoutHandles, TheRegistryServesWhileTheProcessRuns) {
  HA_REQUIRE_ROOT();
  test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  std::ofstream((ramfs / "file").string()) << "x";
  LinuxStore store;
  auto ref = store.referenceForPath((ramfs / "file").string());
  ASSERT_TRUE(ref);
  EXPECT_EQ(macfs::decodeReference(*ref)->route, macfs::ReferenceFields::Route::Registry);
  EXPECT_EQ(*store.pathForReference(*ref), (ramfs / "file").string());
  EXPECT_EQ(*store.sameItem(*ref, *store.referenceForPath((ramfs / "file").string())), true);
  // Another run has no registry of this one.
  EXPECT_EQ(LinuxStore().pathForReference(*ref).error(), kFileNotFoundErr);
}

TEST(WithoutTheCapability, ReferencesGoThroughTheRegistry) {
  test::TempDir tree;
  std::ofstream(tree / "file") << "x";
  LinuxStore store(/*mayOpenByHandle=*/false);
  auto ref = store.referenceForPath((tree / "file").string());
  ASSERT_TRUE(ref);
  EXPECT_EQ(macfs::decodeReference(*ref)->route, macfs::ReferenceFields::Route::Registry);
  EXPECT_EQ(*store.pathForReference(*ref), (tree / "file").string());
  ASSERT_EQ(::unlink((tree / "file").c_str()), 0);
  EXPECT_EQ(store.pathForReference(*ref).error(), kFileNotFoundErr);
}

}  // namespace
