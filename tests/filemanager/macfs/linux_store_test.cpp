// labels: unit
// The Linux store's item snapshots on a real folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "support/temp_dir.h"

using namespace ha;
using macfs::ItemKind;

namespace {

TEST(LinuxStore, SnapshotsDescribeTheItemItself) {
  test::TempDir tree;
  std::ofstream(tree / "file") << "content";
  ASSERT_EQ(::mkdir((tree / "folder").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("folder", (tree / "link").c_str()), 0);
  macfs::LinuxStore store;

  auto file = store.itemStatus(tree / "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, ItemKind::File);
  EXPECT_EQ(file->size, 7u);
  EXPECT_EQ(file->mode & 0xF000, 0x8000u);
  EXPECT_EQ(file->userID, ::geteuid());
  auto folder = store.itemStatus(tree / "folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, ItemKind::Directory);
  EXPECT_EQ(folder->mode, 0040750u);
  auto link = store.itemStatus(tree / "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, ItemKind::SymbolicLink);
  EXPECT_EQ(link->size, 6u);  // the length of "folder"
}

TEST(LinuxStore, FailuresCarryTheClientsErrno) {
  test::TempDir tree;
  std::ofstream(tree / "file") << "x";
  macfs::LinuxStore store;
  EXPECT_EQ(store.itemStatus(tree / "missing").error(), kDarwinENOENT);
  EXPECT_EQ(store.itemStatus(tree / std::string(300, 'n')).error(), kDarwinENAMETOOLONG);  // 36 on Linux
  // A NUL byte would cut the path short and describe another item: such a path names none.
  EXPECT_EQ(store.itemStatus((tree / "file").string() + std::string("\0/x", 3)).error(), kDarwinEINVAL);
}

TEST(LinuxStore, LinkTextIsReadAsStoredWhateverItsLength) {
  test::TempDir tree;
  const std::string longText = std::string(1000, 'a') + "/b";
  ASSERT_EQ(::symlink("../rel/x", (tree / "short").c_str()), 0);
  ASSERT_EQ(::symlink(longText.c_str(), (tree / "long").c_str()), 0);
  std::ofstream(tree / "file") << "x";
  macfs::LinuxStore store;
  EXPECT_EQ(store.linkDestination(tree / "short").value(), "../rel/x");
  EXPECT_EQ(store.linkDestination(tree / "long").value(), longText);
  EXPECT_EQ(store.linkDestination(tree / "file").error(), kDarwinEINVAL);
  EXPECT_EQ(store.linkDestination(tree / "missing").error(), kDarwinENOENT);
}

TEST(LinuxStore, NewFoldersGetExactlyTheModeAskedForAndNeverReplaceAnything) {
  test::TempDir tree;
  ASSERT_EQ(::symlink("nowhere", (tree / "dangling").c_str()), 0);
  macfs::LinuxStore store;
  const mode_t old = ::umask(077);
  auto made = store.createDirectory(tree / "open", 0755);
  ::umask(old);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::lstat((tree / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040755u);
  EXPECT_EQ(store.createDirectory(tree / "open", 0700).error(), kDarwinEEXIST);
  EXPECT_EQ(store.createDirectory(tree / "dangling", 0700).error(), kDarwinEEXIST);
  EXPECT_EQ(store.createDirectory(tree / "no/parent", 0700).error(), kDarwinENOENT);
}

}  // namespace
