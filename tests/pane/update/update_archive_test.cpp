// labels: integration
#include "pane/update/update_archive.h"
#include "pane/update/update_install.h"
#include "support/test_paths.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

// Unpacks small archives, built on demand by a Python script, and checks what is left on disk,
// both on success and on refusal. archive() must run first to make the input; its path goes to
// unpackUpdateArchive or prepareInstaller together with parent(), the folder that receives
// unpacked trees. After a success the test owns the tree and removes it with removeUnpackedUpdate.
// Rounds of a loop share one temporary folder, so a tree left by one round would break the
// emptiness checks of the next.
class UpdateArchiveTest : public ::testing::Test {
 protected:
  // Makes one of make_update_archives.py's archives in the test's folder.
  std::string archive(const std::string& kind) {
    // The script's output is taken as the archive's path, so its trailing newline has to go before
    // the path is used.
    std::string out = test::commandOutput(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                                          "/tests/pane/update/make_update_archives.py " + dir_.path().string() + " " + kind);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_TRUE(fs::exists(out)) << kind;
    return out;
  }

  // Where the unpacked folders go; empty again after a failure.
  std::string parent() {
    fs::create_directories(dir_ / "unpacked");
    return (dir_ / "unpacked").string();
  }
  // The fixture does not make "outside" itself, and fs::is_empty throws on a missing folder, so
  // without it a test fails instead of passing by accident.
  bool outsideIsEmpty() const { return fs::is_empty(dir_ / "outside"); }

  test::TempDir dir_;
};

TEST_F(UpdateArchiveTest, AnInstallerTreeIsUnpackedIntoAPrivateFolder) {
  for (const char* kind : {"good", "plain"}) {
    SCOPED_TRACE(kind);
    auto result = unpackUpdateArchive(archive(kind), parent(), std::nullopt);
    ASSERT_TRUE(result.folder) << result.error;
    struct stat st;
    ASSERT_EQ(stat(result.folder->c_str(), &st), 0);
    // The mask keeps the nine permission bits: 0700 passes, while 0750 or 0755 would let other
    // users in and fail.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::readTextFile(*result.folder + "/Install/setup.sh"), "#!/bin/sh\necho installing\n");
    // Only "good" is expected to carry the link; read_symlink throws where there is none. It gives
    // the stored text, so the relative target must survive unchanged.
    if (std::string(kind) == "good") {
      EXPECT_EQ(fs::read_symlink(*result.folder + "/Install/link"), "setup.sh");
    }
    removeUnpackedUpdate(*result.folder);
    EXPECT_FALSE(fs::exists(*result.folder));
  }
}

TEST_F(UpdateArchiveTest, EntriesAimingOutsideTheFolderEndTheUnpackingAndLeaveNothing) {
  for (const char* kind : {"dotdot", "absolute", "linkout", "linkclimb", "many"}) {
    SCOPED_TRACE(kind);
    const std::string into = parent();
    auto result = unpackUpdateArchive(archive(kind), into, std::nullopt);
    EXPECT_FALSE(result.folder);
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(fs::is_empty(into)) << "the half-made folder is removed";
    EXPECT_TRUE(outsideIsEmpty());
    // From a folder made directly in "unpacked", an entry "../../x" would land here, two levels
    // up.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
}

// Unlike an entry that aims outside, a special file does not end the unpacking: it is skipped, the
// rest is kept, and skippedEntries tells the caller.
TEST_F(UpdateArchiveTest, DevicesPipesAndHardLinksAreLeftOutAndSetIDBitsDropped) {
  auto special = unpackUpdateArchive(archive("special"), parent(), std::nullopt);
  ASSERT_TRUE(special.folder) << special.error;
  EXPECT_TRUE(special.skippedEntries);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*special.folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ok"});

  auto setuid = unpackUpdateArchive(archive("setuid"), parent(), std::nullopt);
  ASSERT_TRUE(setuid.folder) << setuid.error;
  struct stat st;
  ASSERT_EQ(stat((*setuid.folder + "/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  // The ordinary mode must survive: 0755 passes both checks, 04755 fails the one above, and 0644
  // fails this one.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST_F(UpdateArchiveTest, AnEncryptedZipNeedsItsPassword) {
  const std::string zip = archive("secret");
  struct Case {
    std::optional<std::string> password;
    bool opens;
  };
  for (const Case& c : {Case{"secret", true}, Case{"wrong", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.password.value_or("(none)"));
    const std::string into = parent();
    auto result = unpackUpdateArchive(zip, into, c.password);
    EXPECT_EQ(result.folder.has_value(), c.opens) << result.error;
    if (c.opens) {
      EXPECT_EQ(test::readTextFile(*result.folder + "/Install/setup.sh"), "#!/bin/sh\necho installing\n");
    } else {
      EXPECT_TRUE(fs::is_empty(into));
    }
    // The next round expects the shared parent to be empty, so the tree opened with the right
    // password has to go first.
    if (result.folder) removeUnpackedUpdate(*result.folder);
  }
}

TEST_F(UpdateArchiveTest, TheInstallerIsFoundInTheUnpackedTreeOrCopiedOutOfIt) {
  const std::string tar = archive("good");
  auto inPlace = prepareInstaller(tar, std::nullopt, "Install", /*copyOnInstall=*/false, parent());
  ASSERT_EQ(inPlace.failure, PreparedInstaller::Failure::None) << inPlace.detail;
  EXPECT_EQ(inPlace.installer, inPlace.unpackedFolder + "/Install");
  // Needed for the count further down, which accepts nothing in the parent but the copy's folder.
  removeUnpackedUpdate(inPlace.unpackedFolder);

  auto copied = prepareInstaller(tar, std::nullopt, "Install", /*copyOnInstall=*/true, parent());
  ASSERT_EQ(copied.failure, PreparedInstaller::Failure::None) << copied.detail;
  // An empty unpackedFolder means there is no tree for the caller to remove; the installer now
  // lives in a private folder of its own.
  EXPECT_TRUE(copied.unpackedFolder.empty());
  const fs::path folder = fs::path(copied.installer).parent_path();
  EXPECT_EQ(folder.parent_path(), parent());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::readTextFile(copied.installer + "/setup.sh"), "#!/bin/sh\necho installing\n");
  EXPECT_EQ(fs::read_symlink(copied.installer + "/link"), "setup.sh");
  size_t entries = 0;
  // Adds one for each entry other than the copy's folder, so a forgotten tree makes the count 1.
  for (const auto& e : fs::directory_iterator(parent())) entries += e.path() != folder;
  EXPECT_EQ(entries, 0u) << "the unpacked tree is gone";

  auto missing = prepareInstaller(tar, std::nullopt, "Setup.app", false, parent());
  EXPECT_EQ(missing.failure, PreparedInstaller::Failure::NoInstaller);
  auto wrong = prepareInstaller(archive("secret"), "nope", "Install", false, parent());
  EXPECT_EQ(wrong.failure, PreparedInstaller::Failure::CannotUnpack);
}

TEST_F(UpdateArchiveTest, TheInstallerIsFoundBelowTheTopTheShallowestFirstAndAFailureLeavesNoTree) {
  struct Case {
    const char* kind;
    const char* found;  // below the unpacked tree; nullptr: no installer
  };
  for (const Case& c : {Case{"good", "Install"}, Case{"nested", "HalvoAgent-3.0/Install"},
                        Case{"twodeep", "z/Install"}, Case{"linked", nullptr}}) {
    SCOPED_TRACE(c.kind);
    const std::string into = parent();
    auto prepared = prepareInstaller(archive(c.kind), std::nullopt, "Install", /*copyOnInstall=*/false, into);
    if (!c.found) {
      EXPECT_EQ(prepared.failure, PreparedInstaller::Failure::NoInstaller);
      // Here the archive did unpack, but prepareInstaller removes the tree itself and hands back
      // no path, so the caller has nothing to clean up.
      EXPECT_TRUE(prepared.unpackedFolder.empty());
      EXPECT_TRUE(fs::is_empty(into)) << "the unpacked tree is removed";
      continue;
    }
    ASSERT_EQ(prepared.failure, PreparedInstaller::Failure::None) << prepared.detail;
    EXPECT_EQ(prepared.installer, prepared.unpackedFolder + "/" + c.found);
    EXPECT_EQ(test::readTextFile(prepared.installer + "/setup.sh"), "#!/bin/sh\necho installing\n");
    removeUnpackedUpdate(prepared.unpackedFolder);
  }
}

}  // namespace
}  // namespace ha
