#pragma once
// An agent beside an ext4 volume that holds a tree of root's, which an ordinary user must never
// reach through the agent, and a folder of that user's with a link to it, for tests that race
// the agent against the user (support/swap_race.h):
//
//   root/      root's, 0750: a POSIX ACL granting daemon r-x (owning group none, so the group
//     t/       bits show the mask), the same as its default ACL, and the agent's ACL text
//       a b    0644: a POSIX ACL granting daemon r-- and the agent's ACL text
//   u/         the user's (65534), 0755
//     L        -> root
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include "file_command_calls.h"
#include "support/as_nobody.h"
#include "support/swap_race.h"
#include "support/tree_snapshot.h"

namespace ha::test {

struct RootTreeBesideUser : AgentBesideVolume<::testing::Test> {
  TreeSnapshot rootBefore;

  std::string volumeType() const override { return "ext4"; }
  void populate() override {
    // The user reaches the volume's folders through the test's own folder.
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0711), 0);
    ASSERT_NO_FATAL_FAILURE(plantRootTree());
    rootBefore = snapshotTree(path("root"));
    ASSERT_NO_FATAL_FAILURE(makeUsers("u", true));
    ASSERT_NO_FATAL_FAILURE(linkToRoot("u/L"));
  }

  // The kernel's form of a POSIX ACL (system.posix_acl_*): a version word, then per entry its
  // tag, permissions and qualifier, ordered by tag and qualifier.
  struct AclEntry {
    uint16_t tag, permissions;
    uint32_t id = 0xFFFFFFFF;  // none but for named entries
  };
  static std::string posixAcl(std::initializer_list<AclEntry> entries) {
    std::string b;
    auto put = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) b.push_back(char(v >> (8 * i) & 0xFF));
    };
    put(2, 4);
    for (const auto& e : entries) put(e.tag, 2), put(e.permissions, 2), put(e.id, 4);
    return b;
  }
  static void setAttribute(const std::string& at, const char* name, const std::string& value) {
    ASSERT_EQ(::lsetxattr(at.c_str(), name, value.data(), value.size(), 0), 0) << at << " " << name;
  }

  // Root's tree as the header shows it, made again from nothing.
  void plantRootTree() {
    // Tags: owner 1, named user 2, owning group 4, mask 0x10, other 0x20; daemon is user 1.
    const std::string folderAcl = posixAcl({{1, 7}, {2, 5, 1}, {4, 0}, {0x10, 5}, {0x20, 0}});
    const std::string fileAcl = posixAcl({{1, 6}, {2, 4, 1}, {4, 0}, {0x10, 4}, {0x20, 4}});
    const std::string aclText = "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:allow:read\n";
    std::filesystem::remove_all(path("root"));
    for (const char* folder : {"root", "root/t"}) {
      ASSERT_EQ(::mkdir(path(folder).c_str(), 0750), 0);
      setAttribute(path(folder), "system.posix_acl_access", folderAcl);
      setAttribute(path(folder), "system.posix_acl_default", folderAcl);
      setAttribute(path(folder), "trusted.halvoagent.acl", aclText);
    }
    for (const char* file : {"root/t/a", "root/t/b"}) {
      std::ofstream(path(file)) << "root's " << file;
      setAttribute(path(file), "system.posix_acl_access", fileAcl);
      setAttribute(path(file), "trusted.halvoagent.acl", aclText);
    }
    ASSERT_EQ(lstatOf(path("root")).st_mode, S_IFDIR | 0750);
    ASSERT_EQ(lstatOf(path("root/t/a")).st_mode, S_IFREG | 0644);
  }

  // What changed in root's tree since the test began ("" for nothing), with the tree as it
  // was found in `found` when given; a tree that changed is planted again, so that every run
  // starts from it.
  std::string rootTreeChanges(TreeSnapshot* found = nullptr) {
    const TreeSnapshot now = snapshotTree(path("root"));
    if (found) *found = now;
    const std::string changes = describeDifferences(rootBefore, now);
    if (!changes.empty()) {
      plantRootTree();
      rootBefore = snapshotTree(path("root"));
    }
    return changes;
  }

  static struct stat lstatOf(const std::string& at) {
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0) << at;
    return st;
  }

  // A folder of the user's (0755) on the volume, with two files of the user's (0644) when
  // `withFiles`; makeUsersAt takes the folder's full path.
  void makeUsers(const std::string& folder, bool withFiles = true) { makeUsersAt(path(folder), withFiles); }
  static void makeUsersAt(const std::string& folder, bool withFiles = true) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    if (!withFiles) return;
    for (const char* name : {"x", "y"}) {
      const std::string file = folder + "/" + name;
      std::ofstream(file) << "the user's " << name;
      ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
  }
  // A link of the user's at `at` to root's folder, or to `target` within it.
  void linkToRoot(const std::string& at, const std::string& target = "root") {
    ASSERT_EQ(::symlink(path(target).c_str(), path(at).c_str()), 0) << at;
    ASSERT_EQ(::lchown(path(at).c_str(), kNobody, kNobody), 0);
  }
};

// Stops the race, which must have swapped and refused nothing but a name a request took away
// (ENOENT, until the test made it again).
inline void expectRaceRan(SwapRace& race, bool aNameIsGone) {
  const uint64_t swaps = race.stop();
  EXPECT_GT(swaps, 0u);
  if (aNameIsGone)
    EXPECT_TRUE(race.childError() == 0 || race.childError() == ENOENT) << race.childError();
  else
    EXPECT_EQ(race.childError(), 0);
}

// Waits until the user has swapped more than `seen` times, so that the next request is
// answered while the race runs (a generous wait: a loaded machine only makes it longer).
inline void awaitSwaps(const SwapRace& race, uint64_t seen = 0) {
  ASSERT_TRUE(race.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (race.swaps() <= seen && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_GT(race.swaps(), seen) << "the race does not swap: " << race.childError();
}

}  // namespace ha::test
