// labels: integration slow
// A local user racing the copy engine (1175) over TCP against the agent binary, on a
// loop-mounted ext4 volume: uid 65534 swaps, in a loop, a folder of the tree being copied with
// a symbolic link to a folder of root's (0750, files 0644). Oracles: a snapshot of root's
// folder (tree_snapshot.h) before and after each copy, and the bytes of every file copied.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "file_command_calls.h"
#include "support/as_nobody.h"
#include "support/swap_race.h"
#include "support/tree_snapshot.h"

namespace {

using ha::Value;
using ha::test::SwapRace;
namespace fs = std::filesystem;

constexpr int kRuns = 300;
constexpr int kReferenceRuns = 200;

void writeText(const fs::path& file, const std::string& text, mode_t mode, uid_t owner) {
  std::ofstream(file) << text;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
  ASSERT_EQ(::chown(file.c_str(), owner, owner), 0) << file;
}

void makeFolder(const fs::path& folder, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(folder.c_str(), mode), 0) << folder;
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
}

// How often the copies running beside the user changed something of root's.
struct Tally {
  int changed = 0;     // runs after which root's folder differed
  int leaked = 0;      // runs whose copy held bytes of root's files
  int copied = 0;      // runs whose copy succeeded
  uint64_t swaps = 0;  // of all runs
  std::string first;   // what the first bad run did
};

struct CopyEngineRaces : ha::test::FileCommandsOnExt4 {
  fs::path victim() const { return path("victim"); }
  fs::path user() const { return path("u"); }
  // The user reaches the volume (the temporary folder that holds it is root's alone).
  void prepare() override {
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(volume->mountPoint().c_str(), 0755), 0);
  }

  // Root's folder, which no copy names: 0750 with files 0644, and a folder inside.
  void makeVictim() {
    ASSERT_NO_FATAL_FAILURE(makeFolder(victim(), 0750, 0));
    for (int i = 0; i < 3; ++i)
      ASSERT_NO_FATAL_FAILURE(writeText(victim() / ("secret" + std::to_string(i)), "root's secret " + std::to_string(i), 0644, 0));
    ASSERT_NO_FATAL_FAILURE(writeText(victim() / "alias", "root's file named as the user's alias", 0644, 0));
    ASSERT_NO_FATAL_FAILURE(makeFolder(victim() / "inner", 0750, 0));
    ASSERT_NO_FATAL_FAILURE(writeText(victim() / "inner" / "secret", "root's inner secret", 0644, 0));
  }
  // A small tree of the user's: three files and two folders of three files each.
  void makeUserTree(const fs::path& top) {
    ASSERT_NO_FATAL_FAILURE(makeFolder(top, 0755, ha::test::kNobody));
    for (const char* folder : {"", "one", "two"}) {
      const fs::path at = top / folder;
      if (*folder) {
        ASSERT_NO_FATAL_FAILURE(makeFolder(at, 0755, ha::test::kNobody));
      }
      for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(
            writeText(at / ("file" + std::to_string(i)), std::string("the user's ") + folder + std::to_string(i), 0644,
                      ha::test::kNobody));
    }
  }
  // The user's link to root's folder, at `at`.
  void linkToVictim(const fs::path& at) {
    ASSERT_EQ(::symlink(victim().c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), ha::test::kNobody, ha::test::kNobody), 0);
  }

  // 1175: `from` copied into `folder` as `name`; the copy's result.
  int32_t copy(const fs::path& from, const fs::path& folder, const std::string& name, Value::Dictionary params = {}) {
    auto [reply, code] =
        ask(1175, args({Value(from.string()), Value(folder.string()), Value(name), Value::dictionary(std::move(params))}));
    const Value* result = reply.find("8");
    return code != 0 ? code : result ? int32_t(result->intValue()) : -1;
  }

  // Root's folder compared with `before` after a run: a difference is counted and root's
  // folder made again for the next run.
  void checkVictim(ha::test::TreeSnapshot& before, Tally& tally) {
    const ha::test::TreeSnapshot after = ha::test::snapshotTree(victim());
    if (after == before) return;
    ++tally.changed;
    if (tally.first.empty()) tally.first = ha::test::describeDifferences(before, after);
    fs::remove_all(victim());
    ASSERT_NO_FATAL_FAILURE(makeVictim());
    before = ha::test::snapshotTree(victim());
  }
};

std::set<uint64_t> fileHashes(const ha::test::TreeSnapshot& tree) {
  std::set<uint64_t> hashes;
  for (const auto& [relative, facts] : tree)
    if (S_ISREG(facts.mode)) hashes.insert(facts.contentHash);
  return hashes;
}

// The folder the copy has just made in the user's folder, swapped with a link to root's
// folder while the copy fills it: its items, its own information and the dates its alias file
// gets back when the copy ends go into the folder the copy made, or the copy fails; root's
// folder (which holds a file of the alias's name) never changes.
TEST_F(CopyEngineRaces, AFolderTheCopyMadeSwappedForALinkNeverLeadsItIntoAnotherFolder) {
  ASSERT_NO_FATAL_FAILURE(makeVictim());
  ASSERT_NO_FATAL_FAILURE(makeFolder(user(), 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(makeUserTree(path("source")));
  // An alias file: Finder type "alis", creator "MACS", the alias flag.
  const fs::path alias = path("source/alias");
  ASSERT_NO_FATAL_FAILURE(writeText(alias, "not a bookmark", 0644, ha::test::kNobody));
  unsigned char finderInfo[32] = {'a', 'l', 'i', 's', 'M', 'A', 'C', 'S', 0x80, 0};
  ASSERT_EQ(::setxattr(alias.c_str(), "user.com.apple.FinderInfo", finderInfo, sizeof finderInfo, 0), 0);
  constexpr timespec kAliasTime[2] = {{1400000000, 0}, {1400000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, alias.c_str(), kAliasTime, 0), 0);
  ASSERT_NO_FATAL_FAILURE(linkToVictim(user() / "L"));
  ha::test::TreeSnapshot before = ha::test::snapshotTree(victim());
  Tally tally;
  for (int run = 0; run < kRuns; ++run) {
    int32_t result;
    {
      SwapRace race(user() / "copy", user() / "L", ha::test::kNobody, SwapRace::Names::ComeAndGo);
      ASSERT_TRUE(race.started());
      result = copy(path("source"), user(), "copy");
      tally.swaps += race.stop();
      ASSERT_EQ(race.childError(), 0);
    }
    if (result == 0) ++tally.copied;
    ASSERT_NO_FATAL_FAILURE(checkVictim(before, tally));
    ASSERT_TRUE(fs::is_symlink(user() / "L"));
    fs::remove_all(user() / "copy");  // never through a link
  }
  std::cout << kRuns << " runs: " << tally.copied << " copied, " << tally.swaps << " swaps\n";
  EXPECT_GT(tally.swaps, 0u);
  EXPECT_EQ(tally.changed, 0) << "of " << kRuns << " runs (" << tally.copied << " copied, " << tally.swaps
                              << " swaps); the first:\n"
                              << tally.first;
}

// A folder of the user's inside the tree copied, swapped with a link to root's folder while
// the copy reads it: root's files never land in the user's copy, and root's folder never
// changes.
TEST_F(CopyEngineRaces, ASourceFolderSwappedForALinkNeverLetsTheCopyReadAnotherFolder) {
  ASSERT_NO_FATAL_FAILURE(makeVictim());
  ASSERT_NO_FATAL_FAILURE(makeFolder(user(), 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(makeFolder(user() / "copies", 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(makeUserTree(user() / "tree"));
  ASSERT_NO_FATAL_FAILURE(linkToVictim(user() / "tree" / "L"));
  ha::test::TreeSnapshot before = ha::test::snapshotTree(victim());
  const std::set<uint64_t> secrets = fileHashes(before);
  Tally tally;
  for (int run = 0; run < kRuns; ++run) {
    int32_t result;
    {
      SwapRace race(user() / "tree" / "one", user() / "tree" / "L", ha::test::kNobody);
      ASSERT_TRUE(race.started());
      result = copy(user() / "tree", user() / "copies", "copy");
      tally.swaps += race.stop();
      ASSERT_EQ(race.childError(), 0);
    }
    if (result == 0) ++tally.copied;
    ASSERT_NO_FATAL_FAILURE(checkVictim(before, tally));
    const fs::path made = user() / "copies" / "copy";
    const bool madeAny = fs::exists(fs::symlink_status(made));
    for (uint64_t hash : madeAny ? fileHashes(ha::test::snapshotTree(made)) : std::set<uint64_t>()) {
      if (!secrets.count(hash)) continue;
      ++tally.leaked;
      if (tally.first.empty()) tally.first = "root's file copied into " + made.string();
      break;
    }
    fs::remove_all(made);
  }
  std::cout << kRuns << " runs: " << tally.copied << " copied, " << tally.swaps << " swaps\n";
  EXPECT_GT(tally.swaps, 0u);
  EXPECT_EQ(tally.changed + tally.leaked, 0) << tally.changed << " changed and " << tally.leaked << " leaked of "
                                             << kRuns << " runs (" << tally.copied << " copied, " << tally.swaps
                                             << " swaps); the first:\n"
                                             << tally.first;
}

// The reference tree's folder swapped with a link to root's folder while the copy looks in it
// for twins to link: root's files are its twins (same size, date, mode and owner as the
// source's), yet the copy never links one of them, so it never holds their bytes, and root's
// folder never changes.
TEST_F(CopyEngineRaces, AReferenceFolderSwappedForALinkNeverLetsTheCopyLinkAnotherFoldersFiles) {
  ASSERT_NO_FATAL_FAILURE(makeVictim());
  constexpr timespec kSameTime[2] = {{1500000000, 0}, {1500000000, 0}};
  // Root's source: twins of root's secrets by every fact the match looks at, not by their bytes.
  ASSERT_NO_FATAL_FAILURE(makeFolder(path("source"), 0755, 0));
  ASSERT_NO_FATAL_FAILURE(makeFolder(path("source/sub"), 0755, 0));
  for (int i = 0; i < 3; ++i) {
    const std::string name = "secret" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(writeText(path("source/sub/" + name), "copied secret " + std::to_string(i), 0644, 0));
    ASSERT_EQ(::utimensat(AT_FDCWD, path("source/sub/" + name).c_str(), kSameTime, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (victim() / name).c_str(), kSameTime, 0), 0);
  }
  // The user's reference tree: the folder "sub" (without those files) and a link to root's folder.
  ASSERT_NO_FATAL_FAILURE(makeFolder(user(), 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(makeFolder(user() / "ref", 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(makeFolder(user() / "ref" / "sub", 0755, ha::test::kNobody));
  ASSERT_NO_FATAL_FAILURE(linkToVictim(user() / "ref" / "L"));
  ASSERT_NO_FATAL_FAILURE(makeFolder(user() / "copies", 0755, ha::test::kNobody));
  ha::test::TreeSnapshot before = ha::test::snapshotTree(victim());
  const std::set<uint64_t> secrets = fileHashes(before);
  Tally tally;
  for (int run = 0; run < kReferenceRuns; ++run) {
    int32_t result;
    {
      SwapRace race(user() / "ref" / "sub", user() / "ref" / "L", ha::test::kNobody);
      ASSERT_TRUE(race.started());
      result = copy(path("source"), user() / "copies", "copy", {{"T", Value((user() / "ref").string())}});
      tally.swaps += race.stop();
      ASSERT_EQ(race.childError(), 0);
    }
    if (result == 0) ++tally.copied;
    const fs::path made = user() / "copies" / "copy";
    const bool madeAny = fs::exists(fs::symlink_status(made));
    for (uint64_t hash : madeAny ? fileHashes(ha::test::snapshotTree(made)) : std::set<uint64_t>()) {
      if (!secrets.count(hash)) continue;
      ++tally.leaked;
      if (tally.first.empty()) tally.first = "root's file linked into " + made.string();
      break;
    }
    fs::remove_all(made);  // a link's name only
    ASSERT_NO_FATAL_FAILURE(checkVictim(before, tally));
  }
  std::cout << kReferenceRuns << " runs: " << tally.copied << " copied, " << tally.swaps << " swaps\n";
  EXPECT_GT(tally.swaps, 0u);
  EXPECT_GT(tally.copied, 0);
  EXPECT_EQ(tally.changed + tally.leaked, 0) << tally.changed << " changed and " << tally.leaked << " leaked of "
                                             << kReferenceRuns << " runs; the first:\n"
                                             << tally.first;
}

}  // namespace
