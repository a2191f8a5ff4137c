// labels: unit
// A walk's trail of folders on a real tree: a bounded number of them open, and a folder
// closed on the way down reached again on the way up only if it is still the folder the
// walk left, never through a link or another folder put in its place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "filemanager/macfs/folder_trail.h"
#include "support/temp_dir.h"

namespace {

using ha::UniqueFd;
using ha::macfs::FolderTrail;
namespace fs = std::filesystem;

constexpr size_t kDepth = 3 * FolderTrail::kOpenWindow;

// Open descriptors of this process.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A chain of kDepth folders "0", "1", ... beneath `top`, entered by `trail`.
void enterChain(FolderTrail& trail, const fs::path& top) {
  fs::path at = top;
  for (size_t i = 0; i < kDepth; ++i) {
    at /= std::to_string(i);
    ASSERT_TRUE(fs::create_directory(at));
    UniqueFd inner(::openat(trail.current(), std::to_string(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    ASSERT_TRUE(trail.enter(std::to_string(i), std::move(inner)));
  }
}

UniqueFd openTop(const fs::path& top) { return UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(FolderTrail, KeepsAFewFoldersOpenAndReachesEveryLevelAgainOnTheWayUp) {
  ha::test::TempDir tree;
  const size_t before = openDescriptors();
  FolderTrail trail(openTop(tree.path()), FolderTrail::Mounts::Stay);
  enterChain(trail, tree.path());
  EXPECT_LE(openDescriptors(), before + 1 + FolderTrail::kOpenWindow);
  // Each level, on the way back up, is the folder of that name.
  fs::path at = tree.path();
  for (size_t i = 0; i < kDepth; ++i) at /= std::to_string(i);
  for (size_t i = kDepth; i > 0; --i) {
    struct stat viaTrail {}, viaPath {};
    ASSERT_EQ(::fstat(trail.current(), &viaTrail), 0) << "level " << i;
    ASSERT_EQ(::stat(at.c_str(), &viaPath), 0);
    EXPECT_EQ(viaTrail.st_ino, viaPath.st_ino) << "level " << i;
    EXPECT_LE(openDescriptors(), before + 2 + FolderTrail::kOpenWindow);
    trail.leave();
    at = at.parent_path();
  }
  EXPECT_EQ(trail.depth(), 0u);
}

// On the way back up, the two folders above the current one are reached again when the
// open window has moved past them (walks that remove work in the folder holding the
// current one), while a folder further up than the window cannot be opened again.
TEST(FolderTrail, TheFoldersJustAboveTheCurrentOneAreReachedOnTheWayUp) {
  ha::test::TempDir tree;
  const size_t before = openDescriptors();
  FolderTrail trail(openTop(tree.path()), FolderTrail::Mounts::Stay);
  enterChain(trail, tree.path());
  errno = 0;
  EXPECT_LT(trail.at(1), 0) << "far above the window";
  EXPECT_EQ(errno, EINVAL);
  fs::path at = tree.path();
  for (size_t i = 0; i < kDepth; ++i) at /= std::to_string(i);
  for (size_t level = kDepth; level > 2; --level) {
    fs::path above = at;
    for (size_t up = 1; up <= 2; ++up) {
      above = above.parent_path();
      struct stat viaTrail {}, viaPath {};
      ASSERT_EQ(::fstat(trail.at(level - up), &viaTrail), 0) << "level " << level - up;
      ASSERT_EQ(::stat(above.c_str(), &viaPath), 0);
      EXPECT_EQ(viaTrail.st_ino, viaPath.st_ino) << "level " << level - up;
    }
    EXPECT_LE(openDescriptors(), before + 1 + FolderTrail::kOpenWindow);
    trail.leave();
    at = at.parent_path();
  }
}

// Folders named "from", "from+1", ... up to the chain's depth, nested beneath `at`.
void makeRestOfChain(fs::path at, size_t from) {
  for (size_t i = from; i < kDepth; ++i) at /= std::to_string(i);
  fs::create_directories(at);
}

// A folder above the open window swapped, while the walk was deeper, for a link to a tree
// outside or for another folder, each holding the same names below: the walk reaches
// neither that folder nor anything beneath it again, while what lies above it still is.
TEST(FolderTrail, AFolderSwappedWhileClosedIsNotReachedAgain) {
  struct Case {
    const char* what;
    bool asLink;
    int error;
  };
  for (const Case c : {Case{"a link to a folder outside", true, ELOOP}, Case{"another folder", false, ENOENT}}) {
    SCOPED_TRACE(c.what);
    ha::test::TempDir tree, outside;
    FolderTrail trail(openTop(tree.path()), FolderTrail::Mounts::Stay);
    enterChain(trail, tree.path());
    // The third folder down is long closed: swap it.
    const fs::path swapped = tree / "0" / "1" / "2";
    fs::rename(swapped, tree / "away");
    if (c.asLink) {
      makeRestOfChain(outside.path(), 3);
      fs::create_directory_symlink(outside.path(), swapped);
    } else {
      makeRestOfChain(swapped, 3);
    }
    // The open levels are still the folders they were; the first closed one is not reached.
    while (trail.depth() > kDepth - FolderTrail::kOpenWindow + 1) {
      trail.leave();
      EXPECT_GE(trail.current(), 0);
    }
    trail.leave();
    errno = 0;
    EXPECT_LT(trail.current(), 0);
    EXPECT_EQ(errno, c.error);
    while (trail.depth() > 2) trail.leave();
    EXPECT_GE(trail.current(), 0) << "the levels above the swap are still reached";
  }
}

}  // namespace
