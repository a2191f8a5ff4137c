// labels: unit
// The Linux store's item snapshots on a real folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/linux_store.h"
#include "support/temp_dir.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// Builds small trees with plain system calls in a temporary folder, asks a LinuxStore about them
// by path, and compares its answers with known values or with a direct stat of the same item. Each
// test has its own tree and store, so no test depends on another. Failed calls are checked by
// their Darwin error number, not the Linux one. The last test goes further and swaps a folder's
// name for a link to a look-alike, so an answer taken through the old name shows up as a wrong
// size, mode or attribute.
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
  // The upper four mode bits hold the file type and 0x8000 is a regular file. The permission bits
  // are left out because they depend on the umask.
  EXPECT_EQ(file->mode & 0xF000, 0x8000u);
  EXPECT_EQ(file->userID, ::geteuid());
  auto folder = store.itemStatus(tree / "folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, ItemKind::Directory);
  // 0040000 marks a directory, and 0750 passes unchanged through the common umask 022, which
  // removes only write bits that 0750 does not have.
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
  // A name component may hold 255 bytes on the usual Linux volumes, so 300 is refused. Unlike
  // ENOENT, which is 2 on both systems, this number differs, so an errno passed on untranslated
  // would fail here.
  EXPECT_EQ(store.itemStatus(tree / std::string(300, 'n')).error(), kDarwinENAMETOOLONG);  // 36 on Linux
  // A NUL byte would cut the path short and describe another item: such a path names none.
  EXPECT_EQ(store.itemStatus((tree / "file").string() + std::string("\0/x", 3)).error(), kDarwinEINVAL);
}

TEST(LinuxStore, LinkTextIsReadAsStoredWhateverItsLength) {
  test::TempDir tree;
  // The text has 1002 bytes, and its first component alone is too long to be a file name. A link
  // may still store it, since the kernel does not look up the text when the link is made.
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
  // An existence check that follows links would find nothing here, yet the name is taken and a new
  // folder must not go in its place.
  ASSERT_EQ(::symlink("nowhere", (tree / "dangling").c_str()), 0);
  macfs::LinuxStore store;
  // Under this umask a bare mkdir gives 0755 & ~077 = 0700, so only a mode set regardless of the
  // umask passes. The umask belongs to the whole process and is put back before an assertion can
  // leave the test.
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

// The store's calls on an entry of a held folder reach that folder's entry, never what its
// old path names now, and describe a link entry without following it.
TEST(LinuxStore, CallsOnAHeldFolderEntryReachThatFolderAfterItMoved) {
  test::TempDir tree;
  ASSERT_EQ(::mkdir((tree / "held").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree / "decoy").c_str(), 0755), 0);
  std::ofstream(tree / "held" / "f") << "held content";
  // The lengths tell the two files apart later: 12 bytes for the held one, 5 for the decoy.
  std::ofstream(tree / "decoy" / "f") << "decoy";
  ASSERT_EQ(::symlink("f", (tree / "held" / "l").c_str()), 0);
  ASSERT_EQ(::symlink("f", (tree / "decoy" / "l").c_str()), 0);
  macfs::LinuxStore store;
  auto held = store.holdFolder(tree / "held");
  ASSERT_TRUE(held);
  // The folder moves and its old name leads to the decoy.
  ASSERT_EQ(::rename((tree / "held").c_str(), (tree / "moved").c_str()), 0);
  ASSERT_EQ(::symlink("decoy", (tree / "held").c_str()), 0);
  // Both paths are asked for after the swap, and held stays in scope to the end because they lean
  // on its open descriptor.
  const std::string file = held.value()->entryPath("f"), link = held.value()->entryPath("l");

  EXPECT_EQ(store.itemStatus(file).value().size, 12u);
  EXPECT_EQ(store.itemStatus(link).value().kind, ItemKind::SymbolicLink);
  EXPECT_EQ(store.linkDestination(link).value(), "f");
  // Following l must resolve its text "f" inside the held folder: 12 is the held file's size,
  // while the link itself would give 1 and the decoy's file 5.
  EXPECT_EQ(store.metadata(macfs::Item::atPath(link), macfs::LinkMode::Target).value().status.size, 12u);
  EXPECT_EQ(store.userAccess(file).value() & macfs::kAccessRead, macfs::kAccessRead);

  const Bytes note{'n', 'o', 't', 'e'};
  ASSERT_TRUE(store.setAttribute(macfs::Item::atPath(file), "com.example.note", note, macfs::LinkMode::Link));
  EXPECT_EQ(store.attribute(macfs::Item::atPath(file), "com.example.note", macfs::LinkMode::Link).value(), note);
  const auto names = store.attributeNames(macfs::Item::atPath(file), macfs::LinkMode::Link).value();
  EXPECT_NE(std::find(names.begin(), names.end(), "com.example.note"), names.end());
  // With a null buffer and size 0, listxattr returns the bytes the name list needs, so 0 means
  // that the decoy's file has no attribute visible to this process.
  EXPECT_EQ(::listxattr((tree / "decoy" / "f").c_str(), nullptr, 0), 0);
  ASSERT_TRUE(store.removeAttribute(macfs::Item::atPath(file), "com.example.note", macfs::LinkMode::Link));
  EXPECT_EQ(::listxattr((tree / "moved" / "f").c_str(), nullptr, 0), 0);

  ASSERT_TRUE(store.changeMode(file, 0600));
  ASSERT_TRUE(store.setItemTimes(link, std::nullopt, macfs::Timestamp{1000000000, 0}));
  struct stat moved {}, decoy {}, movedLink {};
  ASSERT_EQ(::stat((tree / "moved" / "f").c_str(), &moved), 0);
  ASSERT_EQ(::stat((tree / "decoy" / "f").c_str(), &decoy), 0);
  ASSERT_EQ(::lstat((tree / "moved" / "l").c_str(), &movedLink), 0);
  EXPECT_EQ(moved.st_mode & 07777, 0600u);
  // 0644 is what a new file gets under umask 022 (0666 & ~022), so the decoy kept its first mode.
  EXPECT_EQ(decoy.st_mode & 07777, 0644u);
  EXPECT_EQ(movedLink.st_mtim.tv_sec, 1000000000);
  EXPECT_NE(moved.st_mtim.tv_sec, 1000000000);  // the link's own time, not its target's
}
