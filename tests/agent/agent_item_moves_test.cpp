// labels: integration slow
// Link, copy, move and remove by path over TCP against the agent binary, on loop-mounted
// ext4 and xfs volumes: the replies, and what the volumes hold afterwards. The oracles are
// the system calls themselves (lstat, the raw extended attributes).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "item_reads.h"
#include "support/unmount.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

using ha::test::contentOf;
using ha::test::lstatOf;
using ha::test::rawAttributes;
using ha::test::treeState;

bool setImmutable(const std::string& path, bool on) {
  return on ? ha::test::changeInodeFlags(path, FS_IMMUTABLE_FL) : ha::test::changeInodeFlags(path, 0, FS_IMMUTABLE_FL);
}

// An agent on an ext4 volume (the fixture's tree) with an xfs volume beside it.
struct ItemMovesOverTheWire : ha::test::FileCommandsOnExt4 {
  std::optional<ha::test::LoopVolume> xfs;
  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
    ASSERT_EQ(::mkdir(path("folder/inner").c_str(), 0700), 0);
    std::ofstream(path("folder/inner/data")) << "inner data";
    ASSERT_EQ(::symlink("../../file", path("folder/inner/up").c_str()), 0);
    std::ofstream(path("other")) << "other content";
  }
  std::string onXfs(const std::string& name) const { return (*xfs / name).string(); }
  std::pair<Value, int32_t> twoPaths(uint32_t code, const std::string& from, const std::string& to) {
    return ask(code, args({Value(from), Value(to)}));
  }
  void TearDown() override {
    // Locked leftovers would keep the volumes from being removed.
    for (const auto* volume : {&*volume, &*xfs})
      if (volume->ready())
        for (const auto& e : fs::recursive_directory_iterator(volume->mountPoint()))
          if (!e.is_symlink()) setImmutable(e.path().string(), false);
  }
};

TEST_F(ItemMovesOverTheWire, LinkCopyMoveAndRemoveAnswerAndChangeTheVolume) {
  struct Row {
    const char* what;
    uint32_t code;
    std::string from, to;  // `to` empty: a command of one path
    bool answer;
    int32_t left;
  };
  const Row rows[] = {
      {"hard link", 1030, path("file"), path("file-link"), true, 0},
      {"hard link of a symbolic link, not its target", 1030, path("link"), path("link-link"), true, 0},
      {"hard link onto a name", 1030, path("file"), path("other"), false, ha::kDarwinEEXIST},
      {"copy of a tree", 1031, path("folder"), path("folder-copy"), true, 0},
      {"copy of a link", 1031, path("link"), path("link-copy"), true, 0},
      {"copy onto a name", 1031, path("file"), path("other"), false, ha::kDarwinEEXIST},
      {"copy of nothing", 1031, path("missing"), path("missing-copy"), false, ha::kDarwinENOENT},
      {"move within the volume", 1032, path("folder-copy"), path("folder-moved"), true, 0},
      {"move of nothing", 1032, path("missing"), path("missing-moved"), false, ha::kDarwinENOENT},
      {"remove a file", 1033, path("link-copy"), "", true, 0},
      {"remove a tree", 1033, path("folder-moved"), "", true, 0},
      {"remove nothing", 1033, path("missing"), "", false, ha::kDarwinENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reply = row.to.empty() ? ask(row.code, Value(row.from)) : twoPaths(row.code, row.from, row.to);
    EXPECT_EQ(reply, std::make_pair(Value::boolean(row.answer), row.left));
  }
  EXPECT_EQ(lstatOf(path("file-link")).st_ino, lstatOf(path("file")).st_ino);
  EXPECT_TRUE(S_ISLNK(lstatOf(path("link-link")).st_mode));
  EXPECT_EQ(contentOf(path("other")), "other content");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder-copy"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder-moved"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link-copy"))));
}

// The copy keeps the link inside the tree a link, the folder's mode and its times.
TEST_F(ItemMovesOverTheWire, CopyKeepsLinksModesAndTimes) {
  ASSERT_EQ(twoPaths(1031, path("folder"), path("copy")), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(fs::read_symlink(path("copy/inner/up")), "../../file");
  EXPECT_EQ(contentOf(path("copy/inner/data")), "inner data");
  const auto original = lstatOf(path("folder")), copy = lstatOf(path("copy"));
  EXPECT_EQ(copy.st_mode, original.st_mode);
  EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);

  // A folder copied into itself holds one copy of what it held, not a copy without end.
  ASSERT_EQ(twoPaths(1031, path("folder"), path("folder/inner/self")), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(contentOf(path("folder/inner/self/inner/data")), "inner data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder/inner/self/inner/self"))));
}

TEST_F(ItemMovesOverTheWire, AMoveOntoAnExistingNameAnswers17AndChangesNothing) {
  EXPECT_EQ(twoPaths(1032, path("file"), path("other")), std::make_pair(Value::boolean(false), ha::kDarwinEEXIST));
  std::ofstream(onXfs("taken")) << "taken";
  EXPECT_EQ(twoPaths(1032, path("file"), onXfs("taken")), std::make_pair(Value::boolean(false), ha::kDarwinEEXIST));
  EXPECT_EQ(contentOf(path("file")), "content");
  EXPECT_EQ(contentOf(path("other")), "other content");
  EXPECT_EQ(contentOf(onXfs("taken")), "taken");
}

// Across volumes the item is copied with everything it carries, then removed.
TEST_F(ItemMovesOverTheWire, AMoveFromExt4ToXfsKeepsDataModeTimesAndMetadata) {
  const std::string item = path("folder/inner/data");
  ASSERT_EQ(::chmod(item.c_str(), 0640), 0);
  ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
  ASSERT_EQ(std::system(("setfacl -m u:65534:r " + item).c_str()), 0);
  const double created = 600000000.25;  // 2020-01-05, in seconds since 2001
  ASSERT_EQ(ask(1019, args({Value::dictionary({{"NSFileCreationDate", Value::date(created)}}), Value(item)})),
            std::make_pair(Value::boolean(true), 0));
  ASSERT_EQ(ask(10841, args({Value("com.example.note"), Value(item), bytes("noted")})),
            std::make_pair(Value::boolean(true), 0));
  auto [flagged, flagCode] = ask(11621, args({Value(item), Value(int32_t(0x8000))}));
  ASSERT_EQ(flagged.intValue(), 0) << flagged.describe();
  ASSERT_EQ(flagCode, 0);
  ASSERT_EQ(ask(1093, args({Value("!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:deny:file_inherit,delete\n"),
                            Value(item)})).second,
            0);
  const auto before = lstatOf(item);
  const auto attributes = rawAttributes(item);
  for (const char* name : {"user.com.example.note", "trusted.halvoagent.created", "trusted.halvoagent.flags",
                           "trusted.halvoagent.acl", "system.posix_acl_access"})
    ASSERT_TRUE(attributes.count(name)) << name;

  ASSERT_EQ(twoPaths(1032, path("folder"), onXfs("moved")), std::make_pair(Value::boolean(true), 0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder"))));
  const std::string moved = onXfs("moved/inner/data");
  const auto after = lstatOf(moved);  // before the read below moves the access time
  EXPECT_EQ(contentOf(moved), "inner data");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(rawAttributes(moved), attributes);
  EXPECT_EQ(fs::read_symlink(onXfs("moved/inner/up")), "../../file");
}

// Each path read as the client spelled it, as the copy and the move answered before they held
// their folders: a link as the last component with and without a final "/" (the link itself
// is the item; the move's rename says 20 for "L/"), a folder named as one ("X/."), a link on
// the way, a missing folder on either side, an item onto itself or into itself, the root and
// the empty path. `made`, when given, is there afterwards (a link where `madeIsLink`).
TEST_F(ItemMovesOverTheWire, TheCopyAndMoveReadEachPathAsTheClientSpelledIt) {
  ASSERT_EQ(::symlink("folder", path("L").c_str()), 0);
  struct Row {
    const char* what;
    uint32_t code;
    std::string from, to;
    bool answer;
    int32_t left;
    std::string made = "";
    bool madeIsLink = false;
  };
  const Row rows[] = {
      {"copy of a link named with a final /", 1031, path("L/"), path("L-copy"), true, 0, path("L-copy"), true},
      {"copy onto a link named with a final /", 1031, path("file"), path("L/"), false, ha::kDarwinEEXIST},
      {"copy onto a link named as a folder", 1031, path("file"), path("L/."), false, ha::kDarwinEEXIST},
      {"copy of a folder named as a folder", 1031, path("folder/."), path("x"), false, ha::kDarwinEINVAL},
      {"copy into a folder through a link", 1031, path("file"), path("L/x"), true, 0, path("folder/x")},
      {"copy into a missing folder", 1031, path("file"), path("gone/x"), false, ha::kDarwinENOENT},
      {"copy from a missing folder", 1031, path("gone/a"), path("x"), false, ha::kDarwinENOENT},
      {"copy from below a file", 1031, path("file/a"), path("x"), false, ha::kDarwinENOTDIR},
      {"copy onto itself", 1031, path("file"), path("file"), false, ha::kDarwinEEXIST},
      {"copy of the root", 1031, "/", path("x"), false, ha::kDarwinEINVAL},
      {"copy of the empty path", 1031, "", path("x"), false, ha::kDarwinEINVAL},
      {"copy onto the root", 1031, path("file"), "/", false, ha::kDarwinEEXIST},
      {"move of a link named with a final /", 1032, path("L/"), path("x"), false, ha::kDarwinENOTDIR},
      {"move onto a link named with a final /", 1032, path("file"), path("L/"), false, ha::kDarwinEEXIST},
      {"move of a folder named as a folder", 1032, path("folder/."), path("x"), false, ha::kDarwinEBUSY},
      {"move onto itself", 1032, path("file"), path("file"), false, ha::kDarwinEEXIST},
      {"move of a folder into itself", 1032, path("folder"), path("folder/inner/x"), false, ha::kDarwinEINVAL},
      {"move from a missing folder", 1032, path("gone/a"), path("x"), false, ha::kDarwinENOENT},
      {"move into a missing folder", 1032, path("file"), path("gone/x"), false, ha::kDarwinENOENT},
      {"move of the root", 1032, "/", path("x"), false, ha::kDarwinEINVAL},
      {"move of the empty path", 1032, "", path("x"), false, ha::kDarwinENOENT},
      {"move of a link named with a final /, to another volume", 1032, path("L-copy/"), onXfs("L-moved"), true, 0,
       onXfs("L-moved"), true},
      {"move of a link as the last component", 1032, path("L"), path("L-moved"), true, 0, path("L-moved"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(twoPaths(row.code, row.from, row.to), std::make_pair(Value::boolean(row.answer), row.left));
    if (!row.made.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(row.made))) << row.made;
      EXPECT_EQ(fs::is_symlink(row.made), row.madeIsLink) << row.made;
    }
  }
  // Nothing else moved or was made: the folder holds what it held and the copy made into it.
  EXPECT_EQ(contentOf(path("file")), "content");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path("folder/inner"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("x"))));
}

// A tree holding a locked file and a link to a folder outside it: the tree goes, the folder
// the link points to keeps its contents and its mode. A path may begin with "-".
TEST_F(ItemMovesOverTheWire, RemovalOpensWhatStandsInTheWayButNeverFollowsALink) {
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0500), 0);
  std::ofstream(path("outside/keep")) << "keep";
  const std::string tree = path("-tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/sealed").c_str(), 0), 0);
  std::ofstream(tree + "/locked") << "locked";
  ASSERT_TRUE(setImmutable(tree + "/locked", true));
  ASSERT_EQ(::symlink(path("outside").c_str(), (tree + "/out").c_str()), 0);
  const auto outsideBefore = lstatOf(path("outside"));

  EXPECT_EQ(ask(1033, Value(tree)), std::make_pair(Value::boolean(true), 0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(contentOf(path("outside/keep")), "keep");
  EXPECT_EQ(lstatOf(path("outside")).st_mode, outsideBefore.st_mode);
}

// A folder "outside" with a locked file, reached through a link whose own folder is locked,
// so that the link itself cannot go. The link named with and without a final "/": either
// way the link is the item, it stays, and not a byte or a flag of the folder changes.
TEST_F(ItemMovesOverTheWire, RemovalOfALinkThatCannotGoNeverReachesWhatItPointsTo) {
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
  std::ofstream(path("outside/keep")) << "keep";
  std::ofstream(path("outside/locked")) << "locked";
  ASSERT_TRUE(setImmutable(path("outside/locked"), true));
  ASSERT_EQ(::mkdir(path("holder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("holder/link").c_str()), 0);
  ASSERT_TRUE(setImmutable(path("holder"), true));
  const auto before = treeState(path("outside"));

  for (const std::string& named : {path("holder/link") + "/", path("holder/link")}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(ask(1033, Value(named)), std::make_pair(Value::boolean(false), int32_t(ha::kDarwinEPERM)));
    EXPECT_TRUE(fs::is_symlink(path("holder/link")));
    EXPECT_EQ(treeState(path("outside")), before);
  }
}

// Another volume mounted inside a tree that is removed, or moved to another volume (copied,
// then removed): the tree's own items go, the mount point and the folders holding it stay,
// the mounted volume keeps every byte and flag, and the answer is 16.
TEST_F(ItemMovesOverTheWire, RemovalOfATreeLeavesAVolumeMountedInsideIt) {
  ha::test::LoopVolume mounted("ext4");
  ASSERT_TRUE(mounted.ready());
  std::ofstream(mounted / "data") << "on another volume";
  ASSERT_EQ(::mkdir((mounted / "inner").c_str(), 0700), 0);
  std::ofstream(mounted / "inner" / "locked") << "locked";
  ASSERT_TRUE(setImmutable((mounted / "inner" / "locked").string(), true));
  const auto before = treeState(mounted.mountPoint().string());
  const std::string tree = path("tree"), at = tree + "/mounted";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  const struct {
    const char* what;
    uint32_t code;
    Value arguments;
  } cases[] = {
      {"removed", 1033, Value(tree)},
      {"moved across volumes", 1032, args({Value(tree), Value(onXfs("moved"))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::create_directories(tree + "/sub"));
    std::ofstream(tree + "/sub/mine") << "mine";
    ASSERT_TRUE(fs::create_directories(at));
    ASSERT_EQ(::mount(mounted.mountPoint().c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);

    EXPECT_EQ(ask(c.code, c.arguments), std::make_pair(Value::boolean(false), int32_t(ha::kDarwinEBUSY)));
    EXPECT_EQ(treeState(mounted.mountPoint().string()), before);
    EXPECT_EQ(treeState(at), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree + "/sub")));
    // The mount point itself named: nothing of the volume is touched either.
    EXPECT_EQ(ask(1033, Value(at + "/")), std::make_pair(Value::boolean(false), int32_t(ha::kDarwinEBUSY)));
    EXPECT_EQ(treeState(mounted.mountPoint().string()), before);
    ASSERT_EQ(ha::test::unmountWhenFree(at), 0);
    fs::remove_all(tree);
  }
  setImmutable((mounted / "inner" / "locked").string(), false);
}

// The threaded removal: a quick success answers a negative ID whose record is gone; a
// failure the positive ID, whose status is the code.
TEST_F(ItemMovesOverTheWire, ThreadedRemovalAnswersTheCommandID) {
  auto [done, doneCode] = ask(10331, Value(path("folder")));
  ASSERT_TRUE(done.isNumber()) << done.describe();
  EXPECT_LT(done.longLongValue(), 0);
  EXPECT_EQ(doneCode, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder"))));
  EXPECT_EQ(ask(1000, done).first.intValue(), 10102);  // disposed of: unknown

  auto [failed, failedCode] = ask(10331, Value(path("missing")));
  ASSERT_GT(failed.longLongValue(), 0);
  EXPECT_EQ(failedCode, 0);
  EXPECT_EQ(ask(1000, failed).first.intValue(), ha::kDarwinENOENT);
  ask(1002, failed);
}

}  // namespace
