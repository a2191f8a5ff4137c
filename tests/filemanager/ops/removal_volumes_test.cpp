// labels: integration
// The escalating removal on a loop-mounted ext4 volume where the file system itself stands
// in the way: an ordinary user's tree whose folders have mode 000 (the removal run by this
// test's own executable under setpriv as that user), and paths that begin with "-".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/removal.h"
#include "platform/process_spawn.h"
#include "support/loop_volume.h"

using namespace ha;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOrdinaryUser = 65534;
constexpr const char* kPathVariable = "HA_TEST_REMOVAL_PATH";

// The helper's side: removes the path it is given, as whoever runs it, and passes only when
// the removal answered YES and left 0.
TEST(RemovalHelper, DISABLED_RemovesThePathGiven) {
  const char* path = std::getenv(kPathVariable);
  ASSERT_TRUE(path);
  auto fm = VLFileManager::create();
  auto outcome = ops::removeFileAtPath(*fm, fm->store(), path);
  EXPECT_TRUE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(0));
}

// A folder of the user, 0700 until sealed.
bool makeFolder(const fs::path& path) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser) == 0;
}
bool seal(const fs::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }
bool makeFile(const fs::path& path) {
  std::ofstream(path) << "x";
  return ::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser) == 0;
}

// Pass 1 opens the top folder, pass 2 the folder inside it, pass 3 the one inside that;
// then the tree goes.
TEST(RemovalAsAnOrdinaryUser, RemovesTheUsersTreeOfUnreadableFolders) {
  HA_REQUIRE_ROOT();
  test::LoopVolume volume("ext4");
  ASSERT_TRUE(volume.ready());
  const fs::path home = volume / "home", tree = home / "tree";
  ASSERT_EQ(::chmod(volume.mountPoint().parent_path().c_str(), 0711), 0);  // the user must reach it
  ASSERT_TRUE(makeFolder(home) && seal(home, 0755));
  ASSERT_TRUE(makeFolder(tree) && makeFile(tree / "a") && makeFolder(tree / "sealed"));
  ASSERT_TRUE(makeFile(tree / "sealed" / "b") && makeFolder(tree / "sealed" / "deeper"));
  ASSERT_TRUE(makeFile(tree / "sealed" / "deeper" / "c"));
  ASSERT_TRUE(seal(tree / "sealed" / "deeper", 0) && seal(tree / "sealed", 0) && seal(tree, 0));

  ::setenv(kPathVariable, tree.c_str(), 1);
  auto status = runProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOrdinaryUser),
                            "--regid=" + std::to_string(kOrdinaryUser), "--clear-groups", fs::read_symlink("/proc/self/exe"),
                            "--gtest_also_run_disabled_tests", "--gtest_filter=RemovalHelper.*"});
  ::unsetenv(kPathVariable);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(home));
}

// Relative paths that look like options: the removal takes them as names.
TEST(RemovalOfDashedPaths, RemovesThePathNotAnOption) {
  HA_REQUIRE_ROOT();
  test::LoopVolume volume("ext4");
  ASSERT_TRUE(volume.ready());
  const auto previous = fs::current_path();
  fs::current_path(volume.mountPoint());
  for (const char* name : {"-rf", "-t", "--"}) {
    fs::create_directories(fs::path(name) / "inside");
    std::ofstream(fs::path(name) / "inside" / "f") << "x";
  }
  std::ofstream("keep") << "keep";

  auto fm = VLFileManager::create();
  auto outcome = ops::removeFileAtPath(*fm, fm->store(), "-rf");
  EXPECT_TRUE(outcome.value);
  EXPECT_TRUE(ops::removeFileAtPath(*fm, fm->store(), "-t").value);
  EXPECT_TRUE(ops::removeFileAtPath(*fm, fm->store(), "--").value);
  for (const char* name : {"-rf", "-t", "--"}) EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
  EXPECT_TRUE(fs::exists("keep"));
  fs::current_path(previous);
}

}  // namespace
