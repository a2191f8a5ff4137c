// labels: integration slow
// ACLs removed or changed by path while an ordinary user swaps the item named for a link to a
// folder or file of root's, over TCP against the agent binary on loop-mounted ext4 volumes: the
// removal (which strips what blocks it), the move across volumes (copied, then removed) and the
// empty ACL text change the user's item or the link itself, and root's tree keeps every mode,
// ACL and attribute. The oracle is a snapshot of root's tree taken with lstat and lgetxattr.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "root_tree_beside_user.h"
#include "support/loop_volume.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;
using ha::test::SwapRace;

constexpr int kAclRuns = 300;

struct AclRaces : ha::test::RootTreeBesideUser {
  // After a request took one of the pair "u/d" and "u/L" away (the race stalls while a name is
  // missing): the user's folder "u/d" and the link "u/L" again, each made aside and renamed
  // into place, so that nothing is made through a name the race swaps. False when both names
  // are there: the race goes on, and nothing may be touched.
  bool remakeUsersPair() {
    const bool folder = fs::exists(fs::symlink_status(path("u/d")));
    const bool link = fs::exists(fs::symlink_status(path("u/L")));
    if (folder && link) return false;
    if (link && !fs::is_symlink(path("u/L"))) fs::remove_all(path("u/L"));  // the link went as "u/d"
    if (!fs::exists(fs::symlink_status(path("u/L")))) {
      linkToRoot("u/newL");
      fs::rename(path("u/newL"), path("u/L"));
    }
    if (!fs::exists(fs::symlink_status(path("u/d")))) {
      makeUsers("u/new");
      fs::rename(path("u/new"), path("u/d"));
    }
    return true;
  }
};

// The user's folder "u/d" removed (1033), or moved to another volume (1032), while the user
// swaps it with "u/L", a link to root's folder. Whatever the agent met under the name, root's
// tree keeps its modes and ACLs, and no file of root's arrives where the move copies to.
TEST_F(AclRaces, RemovingOrMovingAUsersFolderSwappedForALinkNeverStripsRootsTree) {
  ha::test::LoopVolume other("ext4");
  ASSERT_TRUE(other.ready());
  const std::string to = (other / "to").string();
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  const struct {
    const char* what;
    uint32_t code;
    Value arguments;
  } cases[] = {
      {"removed (1033)", 1033, Value(path("u/d"))},
      {"moved across volumes (1032)", 1032, args({Value(path("u/d")), Value(to + "/moved")})},
  };
  ASSERT_NO_FATAL_FAILURE(makeUsers("u/d"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwapRace race(path("u/d"), path("u/L"));
    int reached = 0;
    bool namesWent = false;
    for (int run = 0; run < kAclRuns; ++run) {
      ASSERT_NO_FATAL_FAILURE(ha::test::awaitSwaps(race, race.swaps()));
      ask(c.code, c.arguments);
      if (remakeUsersPair()) namesWent = true;
      if (const std::string changes = rootTreeChanges(); !changes.empty()) {
        ++reached;
        ADD_FAILURE() << "run " << run << " changed root's tree:\n" << changes;
      }
      std::vector<std::pair<std::string, ha::test::EntryFacts>> roots;
      for (const auto& [at, facts] : ha::test::snapshotTree(to))
        if (facts.uid == 0 && at != "") roots.emplace_back(at, facts);
      ha::test::TreeSnapshot arrived(roots.begin(), roots.end());
      EXPECT_FALSE(ha::test::anyFileReadableBy(arrived, ha::test::kNobody)) << "run " << run;
      fs::remove_all(to + "/moved");
    }
    ha::test::expectRaceRan(race, namesWent);
    EXPECT_EQ(reached, 0) << "of " << kAclRuns << " runs";
  }
}

// Empty ACL text (1093) for the user's file "u/f" while the user swaps it with "u/F", a link
// to a file of root's with an ACL: the user's file or the link loses its list, root's file
// keeps its own.
TEST_F(AclRaces, EmptyTextForAUsersFileSwappedForALinkNeverStripsRootsFile) {
  std::ofstream(path("u/f")) << "the user's";
  ASSERT_EQ(::chown(path("u/f").c_str(), ha::test::kNobody, ha::test::kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(linkToRoot("u/F", "root/t/a"));
  SwapRace race(path("u/f"), path("u/F"));
  ASSERT_NO_FATAL_FAILURE(ha::test::awaitSwaps(race));
  int reached = 0;
  for (int run = 0; run < kAclRuns; ++run) {
    EXPECT_EQ(ask(1093, args({Value(""), Value(path("u/f"))})), std::make_pair(Value(), 0));
    if (const std::string changes = rootTreeChanges(); !changes.empty()) {
      ++reached;
      ADD_FAILURE() << "run " << run << " changed root's tree:\n" << changes;
    }
  }
  ha::test::expectRaceRan(race, false);
  EXPECT_EQ(reached, 0) << "of " << kAclRuns << " runs";
}

// A link named with a final "." or "/": the removal refuses "u/L/." (22) and the ACL calls
// act on the link itself or on nothing; the folder the link points to never changes.
TEST_F(AclRaces, AFinalDotOrSlashAfterALinkNeverReachesItsTarget) {
  const std::string kList = "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:deny:delete\n";
  const ha::test::CommandCase cases[] = {
      {"removal of u/L/.", 1033, Value(path("u/L/.")), {Value::boolean(false), 22}},
      {"empty text for u/L/.", 1093, args({Value(""), Value(path("u/L/."))}), {Value(), 0}},
      {"empty text for u/L/", 1093, args({Value(""), Value(path("u/L/"))}), {Value(), 0}},
      {"a list for u/L/.", 1093, args({Value(kList), Value(path("u/L/."))}), {Value(), 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.code, c.arguments), c.answer) << c.what;
    EXPECT_TRUE(fs::is_symlink(path("u/L"))) << c.what;
    EXPECT_EQ(rootTreeChanges(), "") << c.what;
  }
}

}  // namespace
