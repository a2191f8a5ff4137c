// labels: integration slow
// ZIP extraction (1061) as root into a folder an ordinary user owns, while that user swaps
// the folder the archive's members go into with a link to a folder of root's, over and over:
// nothing of root's changes, appears or disappears, and nothing of root's reaches the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "file_command_calls.h"
#include "item_reads.h"
#include "support/as_nobody.h"
#include "support/swap_race.h"
#include "support/test_paths.h"
#include "support/tree_snapshot.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

constexpr int kRuns = 300;
constexpr const char* kRootsText = "root's own, not for the user";

std::string oracle(const std::string& arguments) {
  return std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/zip_oracle.py' " + arguments;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

struct ZipExtractionRace : ha::test::FileCommandsOnExt4 {
  // victim/ (root's, 0750) with files 0644; u/ (the user's) holding its folder t and the
  // link L to the victim; a.zip (root's) with the folder t (0755) and three files in it.
  void prepare() override {
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0755), 0);  // the user must reach u
    ASSERT_EQ(::mkdir(path("victim").c_str(), 0750), 0);
    for (const char* f : {"victim/f1", "victim/f2", "victim/f3"}) {
      std::ofstream(path(f)) << kRootsText;
      ASSERT_EQ(::chmod(path(f).c_str(), 0644), 0);
    }
    for (const char* d : {"u", "u/t"}) {
      ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
      ASSERT_EQ(::chown(path(d).c_str(), ha::test::kNobody, ha::test::kNobody), 0);
    }
    ASSERT_EQ(::symlink("../victim", path("u/L").c_str()), 0);
    ASSERT_EQ(::lchown(path("u/L").c_str(), ha::test::kNobody, ha::test::kNobody), 0);
    const std::string specs = "dir:t/=755 file:t/f1=archived file:t/f2=archived file:t/f3=archived";
    ASSERT_EQ(std::system(oracle("make '" + path("a.zip") + "' " + specs).c_str()), 0);
  }
  int32_t extractIntoUsersFolder() {
    const Value arguments = Value::dictionary(
        {{"1", Value(path("a.zip"))}, {"2", Value(path("u"))}, {"3", Value::boolean(false)}});
    return ask(1061, arguments).second;
  }
};

TEST_F(ZipExtractionRace, ASwappedInLinkNeverLeadsTheExtractionIntoRootsFolder) {
  const auto victim = ha::test::snapshotTree(path("victim"));
  const auto top = namesIn(volume->mountPoint().string()), users = namesIn(path("u"));
  int placed = 0;
  {
    ha::test::SwapRace race(path("u/t"), path("u/L"));
    ASSERT_TRUE(race.started());
    for (int run = 0; run < kRuns; ++run) placed += extractIntoUsersFolder() == 0;
    EXPECT_GT(race.swaps(), 0u);
    EXPECT_EQ(race.childError(), 0);
    race.stop();
  }
  EXPECT_GT(placed, 0);  // the extraction did run, and reached the user's folder
  const auto after = ha::test::snapshotTree(path("victim"));
  EXPECT_EQ(ha::test::describeDifferences(victim, after), "");
  // Nothing appeared or went beside u, and nothing of root's is to be read in the user's tree.
  EXPECT_EQ(namesIn(volume->mountPoint().string()), top);
  EXPECT_EQ(namesIn(path("u")), users);  // nor anything hidden of the extraction's
  for (const auto& e : fs::recursive_directory_iterator(path("u"))) {
    if (e.symlink_status().type() != fs::file_type::regular) continue;
    EXPECT_EQ(ha::test::contentOf(e.path().string()), "archived") << e.path();
  }
}

}  // namespace
