// labels: unit
// The path utilities on a real folder tree: link resolution against Python's realpath, and
// temporary items in the agent's private folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/temporary_items.h"
#include "platform/file_utilities.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"

using namespace ha;
namespace fs = std::filesystem;

namespace {

// Runs link resolution and the temporary items on real folders through the manager's default
// store. The expected result of a resolution comes from Python, started through a shell, with the
// newlines at the end of its output removed; if the pipe cannot be opened the answer is empty. The
// fixture for temporary items redirects the system paths to a folder of its own through
// HALVOAGENT_SYSROOT, and the paths have to be reloaded after each change of that variable.
std::string pythonRealpath(const std::string& path) {
  const std::string cmd =
      std::string(HA_PYTHON) + " -c 'import os,sys; print(os.path.realpath(sys.argv[1]))' '" + path + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PathUtilitiesOnDisk, ResolvingAgreesWithRealpath) {
  test::TempDir tree;
  const fs::path root = fs::canonical(tree.path());
  fs::create_directories(root / "b/c");
  fs::create_directories(root / "a");
  fs::create_symlink(root / "b", root / "a/abs");
  // A relative target counts from the folder of the link, so a/rel leads to b/c, and a/chain gets
  // there by way of a/rel.
  fs::create_symlink("../b/c", root / "a/rel");
  fs::create_symlink("rel", root / "a/chain");
  auto fm = VLFileManager::create();
  // In a/rel/.. the parent is taken after following the link, giving b and not a. The names x, new
  // and y do not exist, yet the path must still resolve.
  for (const char* tail : {"a/abs/c", "a/rel/..", "a/chain/./x", "a/abs/new/../y", "a/rel"}) {
    const std::string path = (root / tail).string();
    auto outcome = ops::resolveSymlinksInNSPath(*fm, fm->store(), path);
    ASSERT_TRUE(outcome.value) << tail;
    EXPECT_EQ(*outcome.value, pythonRealpath(path)) << tail;
  }
}

class TemporaryItemsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HALVOAGENT_SYSROOT", root_.path().c_str(), 1);
    SystemPaths::reload();
  }
  // The variable goes first and the reload second, so that later tests in this process do not keep
  // the redirected paths.
  void TearDown() override {
    ::unsetenv("HALVOAGENT_SYSROOT");
    SystemPaths::reload();
  }
  test::TempDir root_;
};

TEST_F(TemporaryItemsOnDisk, ThePrivateFolderStartsEmptyAndOnlyItsOwnerMayEnter) {
  const std::string folder = ops::temporaryItemsFolder();
  EXPECT_EQ(folder, root_.path().string() + "/var/lib/halvoagent/tmp");
  test::TempDir outside;
  std::ofstream(outside / "keep") << "x";
  ASSERT_TRUE(makeEmptyPrivateFolder(folder));
  fs::create_directories(folder + "/left/over");
  std::ofstream(folder + "/left/over/file") << "x";
  fs::create_symlink(outside.path(), folder + "/link");
  ::chmod(folder.c_str(), 0755);

  std::string why;
  // The second call meets a folder that is full and has mode 0755, and has to put both right.
  ASSERT_TRUE(makeEmptyPrivateFolder(folder, &why)) << why;
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::exists(outside / "keep"));  // a link is removed, never followed
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so none
  // of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(TemporaryItemsOnDisk, TemporaryFoldersAreMadeThereAndTemporaryFileNamesAreFree) {
  ASSERT_TRUE(makeEmptyPrivateFolder(ops::temporaryItemsFolder()));
  auto fm = VLFileManager::create();
  auto folder = ops::makeTempDirectory(*fm, fm->store());
  ASSERT_TRUE(folder.value);
  EXPECT_EQ(fs::path(*folder.value).parent_path(), fs::path(ops::temporaryItemsFolder()));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.value->c_str(), &st), 0);
  // Compared without a mask: 040000 marks a folder and 0700 gives access to its owner only.
  EXPECT_EQ(st.st_mode, 040700u);
  auto file = ops::makeTempFile(*fm, fm->store());
  ASSERT_TRUE(file.value);
  // The status of the name itself is asked for, so even a dangling link there would count as
  // taken.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*file.value)));
  EXPECT_EQ(fs::path(*file.value).parent_path(), fs::path(ops::temporaryItemsFolder()));
}

}  // namespace
