// labels: integration
// Lock and unlock on a loop-mounted ext4 image: the user-immutable flag becomes the inode's
// immutable flag (read back with lsattr), and locking a link leaves its target alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/item_lock.h"
#include "support/loop_volume.h"

using namespace ha;

namespace {

// The attribute letters lsattr shows for the item itself.
std::string lsattr(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("lsattr -d '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

bool isImmutable(const std::string& path) { return lsattr(path).find('i') != std::string::npos; }

bool writable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(ItemLockOnExt4, LockingSetsTheImmutableFlagAndLockingALinkLeavesItsTarget) {
  HA_REQUIRE_ROOT();
  test::LoopVolume image("ext4");
  ASSERT_TRUE(image.ready()) << "cannot loop-mount an ext4 image (mkfs.ext4 and loop devices)";
  auto store = macfs::linuxStore();
  const std::string file = (image / "file").string(), link = (image / "link").string();
  std::ofstream(file) << "content";
  ASSERT_EQ(::symlink("file", link.c_str()), 0);
  auto fm = VLFileManager::create(store);

  auto locked = ops::lockFileAtPath(*fm, *store, file);
  EXPECT_TRUE(locked.value);
  EXPECT_EQ(locked.leaves, ops::LastError::code(0));
  EXPECT_TRUE(isImmutable(file)) << lsattr(file);
  EXPECT_FALSE(writable(file));
  auto again = ops::lockFileAtPath(*fm, *store, file);
  EXPECT_FALSE(again.value);
  EXPECT_EQ(again.leaves, ops::LastError::code(0));
  EXPECT_TRUE(ops::unlockFileAtPath(*fm, *store, file).value);
  EXPECT_FALSE(isImmutable(file)) << lsattr(file);
  EXPECT_TRUE(writable(file));

  // A link keeps its own flags where the volume lets it; where it cannot, locking it fails
  // with 45. Either way the target stays as it was.
  auto lockedLink = ops::lockFileAtPath(*fm, *store, link);
  EXPECT_FALSE(isImmutable(file)) << lsattr(file);
  EXPECT_TRUE(writable(file));
  if (lockedLink.value) {
    auto linkFlags = store->flags(macfs::Item::atPath(link), macfs::LinkMode::Link);
    ASSERT_TRUE(linkFlags);
    EXPECT_TRUE(*linkFlags & macfs::kUserImmutable);
    EXPECT_TRUE(ops::unlockFileAtPath(*fm, *store, link).value);
  } else {
    EXPECT_EQ(lockedLink.leaves, ops::LastError::code(kDarwinENOTSUP));
  }
  auto targetFlags = store->flags(macfs::Item::atPath(file), macfs::LinkMode::Link);
  ASSERT_TRUE(targetFlags);
  EXPECT_FALSE(*targetFlags & macfs::kUserImmutable);

  std::system(("chattr -i '" + file + "' 2>/dev/null").c_str());  // whatever happened, the image can go
}

}  // namespace
