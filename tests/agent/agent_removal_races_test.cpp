// labels: integration slow
// One removal (1033) while an ordinary user swaps a folder of the path for a link to root's
// folder, over TCP against the agent binary on a loop-mounted ext4 volume. The folder holding
// the item is looked up once, so the removal takes the tree that one look-up found and no
// other; and a folder swapped inside the tree under removal never leads it out. The oracle is
// a snapshot of root's tree taken with lstat and lgetxattr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "root_tree_beside_user.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;
using ha::test::SwapRace;
using ha::test::TreeSnapshot;

constexpr int kRemovalRuns = 300;

struct RemovalRaces : ha::test::RootTreeBesideUser {
  // The user's tree "t" in `folder` (a full path): two files and a folder holding two more.
  static void makeUsersTree(const std::string& folder) {
    makeUsersAt(folder + "/t");
    makeUsersAt(folder + "/t/s");
  }
  // Root's tree without "t" and everything in it: what the removal of root's "t" leaves.
  TreeSnapshot rootWithoutT() const {
    TreeSnapshot kept;
    for (const auto& [at, facts] : rootBefore)
      if (at != "t" && at.rfind("t/", 0) != 0) kept.emplace(at, facts);
    return kept;
  }
};

// "u/p/t" removed while the user swaps "u/p" with "u/L", a link to root's folder, which holds
// a "t" of its own. The one look-up of "u/p" finds the user's folder or, through the link,
// root's (a path names what its folders lead to); either way the removal takes that tree alone,
// and the other one keeps every item, mode and ACL.
TEST_F(RemovalRaces, ARemovalWhoseFolderIsSwappedForALinkTakesOneTreeAtMost) {
  ASSERT_NO_FATAL_FAILURE(makeUsers("u/p", false));
  // The user's folder, reached by the test whatever name the race has given it.
  const ha::UniqueFd held(::open(path("u/p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const std::string users = "/proc/self/fd/" + std::to_string(held.get());
  SwapRace race(path("u/p"), path("u/L"));
  ASSERT_NO_FATAL_FAILURE(ha::test::awaitSwaps(race));
  int both = 0, roots = 0;
  for (int run = 0; run < kRemovalRuns; ++run) {
    if (!fs::exists(users + "/t")) {
      ASSERT_NO_FATAL_FAILURE(makeUsersTree(users));
    }
    const TreeSnapshot usersBefore = ha::test::snapshotTree(users + "/t");
    const auto [answer, code] = ask(1033, Value(path("u/p/t")));
    EXPECT_EQ(answer, Value::boolean(true)) << "run " << run << ": " << code;
    const bool usersGone = !fs::exists(users + "/t");
    TreeSnapshot onlyT = rootWithoutT(), found;
    const std::string changes = rootTreeChanges(&found);
    if (changes.empty()) continue;
    if (usersGone) {
      ++both;
      ADD_FAILURE() << "run " << run << " took the user's tree and changed root's:\n" << changes;
      continue;
    }
    // The look-up went through the link: root's "t" went, and nothing else of either tree
    // (root's folder shows the change of its entries in its modification time).
    ++roots;
    if (found.count("")) onlyT[""].mtimeNs = found[""].mtimeNs;
    EXPECT_EQ(ha::test::describeDifferences(onlyT, found), "") << "run " << run;
    EXPECT_EQ(ha::test::describeDifferences(usersBefore, ha::test::snapshotTree(users + "/t")), "") << "run " << run;
  }
  ha::test::expectRaceRan(race, false);
  EXPECT_EQ(both, 0) << "of " << kRemovalRuns << " runs";
  RecordProperty("RootsTreeNamedByTheOneLookUp", roots);
}

// A folder inside the tree under removal swapped for a link to root's folder: the walk never
// follows it, so root's tree keeps everything, whichever the removal met.
TEST_F(RemovalRaces, AFolderSwappedForALinkInsideTheTreeNeverLeadsTheRemovalOut) {
  // Made aside and renamed into place, so that nothing is made through a name the race swaps.
  auto makeTree = [&] {
    ASSERT_NO_FATAL_FAILURE(makeUsers("u/new", false));
    ASSERT_NO_FATAL_FAILURE(makeUsersTree(path("u/new")));
    ASSERT_NO_FATAL_FAILURE(linkToRoot("u/new/t/M"));
    fs::rename(path("u/new/t"), path("u/t"));
    fs::remove(path("u/new"));
  };
  ASSERT_NO_FATAL_FAILURE(makeTree());
  SwapRace race(path("u/t/s"), path("u/t/M"));
  int reached = 0;
  bool treeWent = false;
  for (int run = 0; run < kRemovalRuns; ++run) {
    ASSERT_NO_FATAL_FAILURE(ha::test::awaitSwaps(race, race.swaps()));
    ask(1033, Value(path("u/t")));
    if (const std::string changes = rootTreeChanges(); !changes.empty()) {
      ++reached;
      ADD_FAILURE() << "run " << run << " changed root's tree:\n" << changes;
    }
    // While both names are there the race goes on, and what is left of the tree stays for the
    // next run to remove; once one is gone it stalls, and the tree is made again.
    if (!fs::exists(fs::symlink_status(path("u/t/s"))) || !fs::exists(fs::symlink_status(path("u/t/M")))) {
      treeWent = true;
      fs::remove_all(path("u/t"));
      ASSERT_NO_FATAL_FAILURE(makeTree());
    }
  }
  ha::test::expectRaceRan(race, treeWent);
  EXPECT_EQ(reached, 0) << "of " << kRemovalRuns << " runs";
}

}  // namespace
