// labels: integration slow
// Copy, move and rename with Finder comments, and the trash, over TCP against the agent
// binary on loop-mounted ext4 and xfs volumes, as root and as an ordinary user. Oracles:
// lstat, stat -c, lsattr -d, getfattr, and Python's configparser and urllib for the trash's
// info files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "ordinary_user_agent.h"
#include "platform/system_paths.h"
#include "support/command_output.h"

namespace {

using ha::Value;
using ha::test::commandOutput;
namespace fs = std::filesystem;

constexpr const char* kCommentAttribute = "user.com.apple.metadata:kMDItemFinderComment";

std::string quoted(const std::string& s) { return "'" + s + "'"; }
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
// Mode, owner and modification time as stat prints them.
std::string statOf(const std::string& path) { return trimmed(commandOutput("stat -c '%a %u %Y' " + quoted(path))); }
bool locked(const std::string& path) {
  const std::string line = commandOutput("lsattr -d " + quoted(path));
  return line.substr(0, line.find(' ')).find('i') != std::string::npos;
}
std::string attributeOf(const std::string& path, const std::string& name) {
  return commandOutput("getfattr --only-values -n " + quoted(name) + " " + quoted(path));
}
bool setImmutable(const std::string& path, bool on) {
  return std::system(("chattr " + std::string(on ? "+i " : "-i ") + quoted(path) + " >/dev/null 2>&1").c_str()) == 0;
}
// The folder's names, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An agent on an ext4 volume (the fixture's tree) with an xfs volume beside it.
struct PathMovesOnTwoVolumes : ha::test::FileCommandsOnExt4 {
  std::optional<ha::test::LoopVolume> xfs;
  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
  }
  std::string onXfs(const std::string& name) const { return (*xfs / name).string(); }
  std::pair<Value, int32_t> withFlag(uint32_t code, const std::string& from, const std::string& to, bool comments) {
    return ask(code, args({Value(from), Value(to), Value::boolean(comments)}));
  }
  // The number a command of 1058, 1059 or 1062 answers and the code it leaves.
  std::pair<int64_t, int32_t> codes(uint32_t code, const std::string& from, const std::string& to, bool comments) {
    auto [answer, left] = withFlag(code, from, to, comments);
    EXPECT_TRUE(answer.isNumber()) << answer.describe();
    return {answer.longLongValue(), left};
  }
  static std::pair<int64_t, int32_t> answered(int32_t code) { return {code, code}; }
  void TearDown() override {
    // Locked leftovers would keep the volumes from being removed.
    for (const auto* v : {&*volume, &*xfs})
      if (v && v->ready())
        for (const auto& e : fs::recursive_directory_iterator(v->mountPoint()))
          if (!e.is_symlink()) std::system(("chattr -i -a " + quoted(e.path().string()) + " >/dev/null 2>&1").c_str());
  }
};

// A file with everything a copy must carry: data, mode, owner, times, an attribute of the
// client and a Finder comment.
void makeNotedFile(const std::string& path) {
  std::ofstream(path) << "noted data";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const struct timespec times[2] = {{1500000000, 0}, {1500000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.com.example.tag", "tagged", 6, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), kCommentAttribute, "a comment", 9, 0), 0);
}

TEST_F(PathMovesOnTwoVolumes, ACopyWithCommentsCarriesEverythingAndALockedSourceStaysLocked) {
  const std::string source = path("noted");
  ASSERT_NO_FATAL_FAILURE(makeNotedFile(source));
  ASSERT_TRUE(setImmutable(source, true));

  EXPECT_EQ(codes(1058, source, onXfs("copy"), true), answered(0));
  const std::string copy = onXfs("copy");
  EXPECT_EQ(contentOf(copy), "noted data");
  EXPECT_EQ(statOf(copy), statOf(source));
  EXPECT_EQ(attributeOf(copy, "user.com.example.tag"), "tagged");
  EXPECT_EQ(attributeOf(copy, kCommentAttribute), "a comment");
  EXPECT_TRUE(locked(copy));
  EXPECT_TRUE(locked(source));

  // A copy that fails leaves the source locked too.
  EXPECT_EQ(codes(1058, source, copy, true), answered(ha::kDarwinEEXIST));
  EXPECT_TRUE(locked(source));
}

// A path whose folder is not there: the copy answers the errno, the move its classic code,
// and nothing is made or moved.
TEST_F(PathMovesOnTwoVolumes, APathWhoseFolderIsMissingAnswersNotFound) {
  struct Row {
    const char* what;
    std::string from, to;
  };
  const Row rows[] = {
      {"the source's folder", path("gone/file"), path("folder/copy")},
      {"the destination's folder", path("file"), path("gone/copy")},
  };
  for (const auto& [command, code] : {std::pair{1058u, ha::kDarwinENOENT}, std::pair{1059u, ha::kFileNotFoundErr}})
    for (const auto& r : rows) EXPECT_EQ(codes(command, r.from, r.to, false), answered(code)) << command << ": " << r.what;
  EXPECT_TRUE(namesIn(path("folder")).empty());
  EXPECT_TRUE(fs::exists(path("file")));
}

TEST_F(PathMovesOnTwoVolumes, AMoveWithinTheVolumeIsOneRenameThatNeverReplaces) {
  std::ofstream(path("other")) << "other";
  std::ofstream(path("locked")) << "locked";
  ASSERT_TRUE(setImmutable(path("locked"), true));
  const ino_t file = inodeOf(path("file")), other = inodeOf(path("other"));

  struct Row {
    const char* what;
    std::string from, to;
    int32_t code;
  };
  const Row rows[] = {
      {"into another folder under a name with a colon", path("file"), path("folder/a:b"), 0},
      {"within its folder under a new name", path("other"), path("renamed"), 0},
      {"onto an existing name", path("renamed"), path("folder/a:b"), ha::kDarwinEEXIST},
      {"onto its own path", path("renamed"), path("renamed"), 0},
      {"a locked file", path("locked"), path("folder/locked"), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(codes(1059, r.from, r.to, false), answered(r.code)) << r.what;

  EXPECT_EQ(namesIn(path("folder")), (std::vector<std::string>{"a:b", "locked"}));
  EXPECT_EQ(inodeOf(path("folder/a:b")), file);
  EXPECT_EQ(inodeOf(path("renamed")), other);
  EXPECT_EQ(contentOf(path("folder/a:b")), "content");
  EXPECT_EQ(contentOf(path("renamed")), "other");
  EXPECT_TRUE(locked(path("folder/locked")));
  EXPECT_FALSE(exists(path("locked")));
}

TEST_F(PathMovesOnTwoVolumes, AMoveFromExt4ToXfsCarriesTheTreeAndRemovesTheOriginal) {
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0750), 0);
  ASSERT_NO_FATAL_FAILURE(makeNotedFile(path("tree/noted")));
  ASSERT_EQ(::symlink("noted", path("tree/link").c_str()), 0);
  const std::string before = statOf(path("tree/noted")), folderBefore = statOf(path("tree"));

  EXPECT_EQ(codes(1059, path("tree"), onXfs("tree"), true), answered(0));
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(contentOf(onXfs("tree/noted")), "noted data");
  EXPECT_EQ(statOf(onXfs("tree/noted")), before);
  EXPECT_EQ(statOf(onXfs("tree")), folderBefore);
  EXPECT_EQ(attributeOf(onXfs("tree/noted"), kCommentAttribute), "a comment");
  EXPECT_EQ(attributeOf(onXfs("tree/noted"), "user.com.example.tag"), "tagged");
  EXPECT_EQ(fs::read_symlink(onXfs("tree/link")), "noted");
  EXPECT_EQ(namesIn(xfs->mountPoint().string()), std::vector<std::string>{"tree"});  // no temporary copy left
}

// Content, mode, owner, times and lock of every item of a tree, as the oracles read them.
std::string treeState(const std::string& top) {
  std::string state = statOf(top) + (locked(top) ? " locked" : "") + "\n";
  if (fs::is_directory(fs::symlink_status(top)))
    for (const auto& name : namesIn(top)) state += name + ": " + treeState(top + "/" + name);
  else
    state += contentOf(top) + "\n";
  return state;
}

// Moves across volumes whose original cannot be removed: the original stays whole and
// locked as it was, no copy (and no temporary name) is left at the destination, and the
// reply is the failure.
TEST_F(PathMovesOnTwoVolumes, AMoveAcrossVolumesWhoseOriginalCannotBeRemovedLeavesNoCopy) {
  // A system-immutable file (chattr +i) on ext4.
  std::ofstream(path("immutable")) << "immutable";
  ASSERT_TRUE(setImmutable(path("immutable"), true));
  // A file, and a folder tree, in an immutable folder: on xfs and on ext4.
  ASSERT_EQ(::mkdir(onXfs("held").c_str(), 0755), 0);
  std::ofstream(onXfs("held/file")) << "held file";
  ASSERT_EQ(::mkdir(path("held").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("held/tree").c_str(), 0755), 0);
  std::ofstream(path("held/tree/a")) << "a";
  std::ofstream(path("held/tree/b")) << "b";
  ASSERT_TRUE(setImmutable(onXfs("held"), true));
  ASSERT_TRUE(setImmutable(path("held"), true));
  // A file in an append-only folder (chattr +a) on xfs.
  ASSERT_EQ(::mkdir(onXfs("log").c_str(), 0755), 0);
  std::ofstream(onXfs("log/entry")) << "entry";
  ASSERT_EQ(std::system(("chattr +a " + quoted(onXfs("log"))).c_str()), 0);
  // An immutable file seen through a read-only mount of its ext4 folder.
  ASSERT_EQ(::mkdir(path("shelf").c_str(), 0755), 0);
  std::ofstream(path("shelf/kept")) << "kept";
  ASSERT_TRUE(setImmutable(path("shelf/kept"), true));
  const std::string readOnly = volume->bind(path("shelf")).string();
  ASSERT_FALSE(readOnly.empty());
  ASSERT_EQ(::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  struct Row {
    const char* what;
    std::string from, destinationFolder;
    int32_t code;
  };
  const Row rows[] = {
      {"a system-immutable file, ext4 to xfs", path("immutable"), onXfs("to-1"), ha::kDarwinEPERM},
      {"a file in an immutable folder, xfs to ext4", onXfs("held/file"), path("to-2"), ha::kDarwinEPERM},
      {"a tree in an immutable folder, ext4 to xfs", path("held/tree"), onXfs("to-3"), ha::kDarwinEPERM},
      {"a file in an append-only folder, xfs to ext4", onXfs("log/entry"), path("to-5"), ha::kDarwinEPERM},
      {"an immutable file on a read-only mount, to xfs", readOnly + "/kept", onXfs("to-4"), ha::kDarwinEROFS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(::mkdir(r.destinationFolder.c_str(), 0755), 0);
    const std::string before = treeState(r.from);
    EXPECT_EQ(codes(1059, r.from, r.destinationFolder + "/moved", false), answered(r.code));
    EXPECT_EQ(treeState(r.from), before);
    EXPECT_TRUE(namesIn(r.destinationFolder).empty());
  }
}

TEST_F(PathMovesOnTwoVolumes, ARenameKeepsALockedFileLocked) {
  std::ofstream(path("locked")) << "locked";
  ASSERT_TRUE(setImmutable(path("locked"), true));
  EXPECT_EQ(codes(1062, path("locked"), path("still locked"), false), answered(0));
  EXPECT_TRUE(locked(path("still locked")));
  EXPECT_FALSE(exists(path("locked")));

  EXPECT_EQ(codes(1062, path("file"), path("x:y"), false), answered(0));
  EXPECT_EQ(contentOf(path("x:y")), "content");
  EXPECT_EQ(codes(1062, path("x:y"), path("still locked"), false), answered(ha::kDuplicateNameErr));
  EXPECT_EQ(contentOf(path("x:y")), "content");
}

// Each path read as the client spelled it, as the rename answered before it held its folders:
// a missing folder on either side, an item onto itself, a link as the last component with a
// final "/" or named as a folder ("L/.": the link is the item renamed), and a new name on
// another volume (the item is renamed in its own folder). `made`, when given, is there
// afterwards: a link where `madeIsLink`.
TEST_F(PathMovesOnTwoVolumes, ARenameReadsEachPathAsTheClientSpelledIt) {
  for (const char* link : {"L", "M"}) ASSERT_EQ(::symlink("folder", path(link).c_str()), 0);
  struct Row {
    const char* what;
    std::string from, to;
    int32_t code;
    std::string made = "";
    bool madeIsLink = false;
  };
  const Row rows[] = {
      {"the new name's folder missing", path("file"), path("gone/x"), ha::kFileNotFoundErr},
      {"the new name's folder missing, named as a folder", path("file"), path("gone/."), ha::kFileNotFoundErr},
      {"the item's folder missing", path("gone/a"), path("x"), ha::kFileNotFoundErr},
      {"an item below a file", path("file/a"), path("x"), ha::kFileNotFoundErr},
      {"onto itself", path("file"), path("file"), ha::kDuplicateNameErr},
      {"onto a link named with a final /", path("file"), path("L/"), ha::kDuplicateNameErr},
      {"a link named with a final /", path("L/"), path("L-renamed"), 0, path("L-renamed"), true},
      {"a link named as a folder", path("M/."), path("M-renamed"), 0, path("M-renamed"), true},
      {"to another volume", path("file"), onXfs("renamed"), 0, path("renamed"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(codes(1062, r.from, r.to, false), answered(r.code));
    if (!r.made.empty()) {
      EXPECT_TRUE(exists(r.made)) << r.made;
      EXPECT_EQ(fs::is_symlink(r.made), r.madeIsLink) << r.made;
    }
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path("folder"))));
  EXPECT_EQ(contentOf(path("renamed")), "content");
  EXPECT_TRUE(namesIn(xfs->mountPoint().string()).empty());
}

// The threaded forms: a quick success answers a negative ID whose record is gone; a
// failure the positive ID, whose status is the code.
TEST_F(PathMovesOnTwoVolumes, ThreadedCopiesAndMovesAnswerTheCommandID) {
  for (uint32_t code : {10581u, 10591u}) {
    SCOPED_TRACE(code);
    const std::string to = path(code == 10581 ? "copied" : "moved");
    auto [done, doneCode] = withFlag(code, path(code == 10581 ? "file" : "copied"), to, true);
    ASSERT_TRUE(done.isNumber()) << done.describe();
    EXPECT_LT(done.longLongValue(), 0);
    EXPECT_EQ(doneCode, 0);
    EXPECT_EQ(contentOf(to), "content");
    EXPECT_EQ(ask(1000, done).first.intValue(), 10102);  // disposed of: unknown

    auto [failed, failedCode] = withFlag(code, path("missing"), path("nowhere"), true);
    ASSERT_GT(failed.longLongValue(), 0);
    EXPECT_EQ(failedCode, 0);
    EXPECT_EQ(ask(1000, failed).first.intValue(), code == 10581 ? ha::kDarwinENOENT : ha::kFileNotFoundErr);
    ask(1002, failed);
  }
  EXPECT_FALSE(exists(path("copied")));

  // Without the paths the command runs and ends with -50.
  auto [bare, bareCode] = ask(10581, Value::dictionary({}));
  ASSERT_GT(bare.longLongValue(), 0) << bare.describe();
  EXPECT_EQ(bareCode, 0);
  EXPECT_EQ(ask(1000, bare).first.intValue(), ha::kParamErr);
}

// ---- The trash, as root: the home trash for items on its file system, the volume's own
// ".Trash-0" for items on a volume.

// The Path and DeletionDate of an info file, read with Python's configparser and decoded
// with urllib.
ha::test::Fields trashInfo(const std::string& file) {
  const std::string script =
      "import configparser,sys,urllib.parse\n"
      "c=configparser.ConfigParser(interpolation=None); c.optionxform=str\n"
      "c.read(sys.argv[1], encoding=\"utf-8\"); i=c[\"Trash Info\"]\n"
      "print(\"path=\"+urllib.parse.unquote(i[\"Path\"])); print(\"date=\"+i[\"DeletionDate\"])\n";
  return ha::test::commandFields(std::string(HA_PYTHON) + " -c " + quoted(script) + " " + quoted(file));
}

std::string homeTrash() {
  const struct passwd* user = ::getpwuid(::geteuid());
  return ha::SystemPaths::underRoot(user ? user->pw_dir : "/") + "/.local/share/Trash";
}

TEST_F(PathMovesOnTwoVolumes, TrashedItemsGoToTheTrashOfTheirFileSystem) {
  // Items beside the agent's root lie on the file system of the (root's) home.
  const std::string items = ha::SystemPaths::underRoot("/items name");
  fs::create_directories(items);
  fs::create_directories(fs::path(homeTrash()).parent_path().parent_path().parent_path());  // the home
  const std::string a = items + "/a b%", c = items + "/c";
  std::ofstream(a) << "a";
  std::ofstream(c) << "c";

  EXPECT_EQ(ask(1063, Value::array({Value(a), Value(items + "/missing"), Value(c)})),
            std::make_pair(Value::boolean(false), ha::kCocoaFileNoSuchFileError));
  EXPECT_EQ(contentOf(homeTrash() + "/files/a b%"), "a");
  auto info = trashInfo(homeTrash() + "/info/a b%.trashinfo");
  EXPECT_EQ(info["path"], a);
  EXPECT_EQ(info["date"].size(), 19u) << info["date"];
  EXPECT_EQ(contentOf(c), "c");
  EXPECT_EQ(ask(1063, Value::array({})), std::make_pair(Value::boolean(true), 0));

  // On the volume: its ".Trash-0", the path kept from the top of the volume; a second item of
  // the same name takes the next free one.
  ASSERT_EQ(::mkdir(path("folder/file").c_str(), 0755), 0);
  EXPECT_EQ(ask(1063, Value::array({Value(path("file")), Value(path("folder/file"))})),
            std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(namesIn(path(".Trash-0/files")), (std::vector<std::string>{"file", "file.2"}));
  EXPECT_EQ(contentOf(path(".Trash-0/files/file")), "content");
  EXPECT_EQ(trashInfo(path(".Trash-0/info/file.2.trashinfo"))["path"], "folder/file");
  EXPECT_EQ(trimmed(commandOutput("stat -c %a " + quoted(path(".Trash-0")))), "700");

  // A ".Trash-0" planted as a link is refused: nothing moves, nothing is made through it.
  ASSERT_EQ(::mkdir(onXfs("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", onXfs(".Trash-0").c_str()), 0);
  std::ofstream(onXfs("x")) << "x";
  EXPECT_EQ(ask(1063, Value::array({Value(onXfs("x"))})),
            std::make_pair(Value::boolean(false), ha::kCocoaFileWriteNoPermissionError));
  EXPECT_EQ(contentOf(onXfs("x")), "x");
  EXPECT_TRUE(namesIn(onXfs("elsewhere")).empty());

  // A shared sticky ".Trash" at the top takes the user's own folder in it instead.
  ASSERT_EQ(::mkdir(onXfs(".Trash").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(onXfs(".Trash").c_str(), 01777), 0);
  EXPECT_EQ(ask(1063, Value::array({Value(onXfs("x"))})), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(contentOf(onXfs(".Trash/0/files/x")), "x");
  EXPECT_EQ(trashInfo(onXfs(".Trash/0/info/x.trashinfo"))["path"], "x");
}

// ---- As an ordinary user.

struct PathMovesAsAUser : PathMovesOnTwoVolumes {
  void prepare() override {
    PathMovesOnTwoVolumes::prepare();
    // The user reaches both volumes through the tests' private folders.
    for (const auto* v : {&*volume, &*xfs}) ASSERT_EQ(::chmod(v->mountPoint().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(onXfs("dest").c_str(), 0755), 0);
    ASSERT_EQ(::chown(onXfs("dest").c_str(), ha::test::kOrdinaryUser, ha::test::kOrdinaryUser), 0);
    ha::test::runAsOrdinaryUser(agent);
  }
  void own(const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), ha::test::kOrdinaryUser, ha::test::kOrdinaryUser), 0); }
};

TEST_F(PathMovesAsAUser, AMoveAcrossVolumesThatCannotRemoveTheOriginalLeavesNoCopy) {
  // "folder" is root's (0750 becomes 0755), so the user may read "kept" but not remove it;
  // nor the user's own tree in it, which stays whole.
  ASSERT_EQ(::chmod(path("folder").c_str(), 0755), 0);
  std::ofstream(path("folder/kept")) << "kept";
  ASSERT_EQ(::mkdir(path("folder/tree").c_str(), 0755), 0);
  std::ofstream(path("folder/tree/mine")) << "mine";
  own(path("folder/tree"));
  own(path("folder/tree/mine"));
  EXPECT_EQ(codes(1059, path("folder/kept"), onXfs("dest/kept"), false), answered(ha::kDarwinEACCES));
  EXPECT_EQ(contentOf(path("folder/kept")), "kept");
  EXPECT_EQ(codes(1059, path("folder/tree"), onXfs("dest/tree"), false), answered(ha::kDarwinEACCES));
  EXPECT_EQ(contentOf(path("folder/tree/mine")), "mine");
  EXPECT_TRUE(namesIn(onXfs("dest")).empty());
}

TEST_F(PathMovesAsAUser, AMoveOfATreeOnlyPartlyRemovedKeepsTheCopyAndFails) {
  // The user's tree, in the user's folder, holds the user's file and root's folder with
  // root's file.
  ASSERT_EQ(::mkdir(path("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("home/tree").c_str(), 0755), 0);
  std::ofstream(path("home/tree/mine")) << "mine";
  ASSERT_EQ(::mkdir(path("home/tree/roots").c_str(), 0755), 0);
  std::ofstream(path("home/tree/roots/kept")) << "kept";
  own(path("home"));
  own(path("home/tree"));
  own(path("home/tree/mine"));

  auto [answer, code] = codes(1059, path("home/tree"), onXfs("dest/tree"), false);
  EXPECT_NE(answer, 0);
  EXPECT_EQ(code, answer);
  EXPECT_FALSE(exists(path("home/tree/mine")));
  EXPECT_EQ(contentOf(path("home/tree/roots/kept")), "kept");
  EXPECT_EQ(contentOf(onXfs("dest/tree/mine")), "mine");
  EXPECT_EQ(contentOf(onXfs("dest/tree/roots/kept")), "kept");
  EXPECT_EQ(namesIn(onXfs("dest")), std::vector<std::string>{"tree"});
}

TEST_F(PathMovesAsAUser, ARenameInTheUsersReadOnlyFolderSucceedsAndTheFolderStaysReadOnly) {
  ASSERT_EQ(::mkdir(path("read-only").c_str(), 0755), 0);
  std::ofstream(path("read-only/before")) << "renamed";
  own(path("read-only/before"));
  own(path("read-only"));
  ASSERT_EQ(::chmod(path("read-only").c_str(), 0555), 0);

  EXPECT_EQ(codes(1062, path("read-only/before"), path("read-only/after"), false), answered(0));
  EXPECT_EQ(contentOf(path("read-only/after")), "renamed");
  EXPECT_FALSE(exists(path("read-only/before")));
  EXPECT_EQ(trimmed(commandOutput("stat -c %a " + quoted(path("read-only")))), "555");
}

}  // namespace
