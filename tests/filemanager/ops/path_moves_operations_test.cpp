// labels: unit
// Copy, move, rename and trash for the client over an in-memory store: which way each move
// takes, that nothing is lost when a move across volumes cannot remove the original, that a
// locked item ends locked wherever it went, and the codes of each outcome.
#include <gtest/gtest.h>

#include <algorithm>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/move_rename_by_reference.h"
#include "filemanager/ops/path_moves.h"
#include "filemanager/ops/path_rename.h"
#include "filemanager/ops/trash.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// /d holding the file a and the link l (to "a"), /e an empty folder, /d/c a second file,
// and /v a second volume.
struct Tree {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  Tree() {
    store.asRoot = true;
    store.otherVolume = "/v";
    store.add("/", ItemKind::Directory).add("/d", ItemKind::Directory).add("/e", ItemKind::Directory);
    store.add("/v", ItemKind::Directory).addFile("/d/a", "a").addFile("/d/c", "c").addLink("/d/l", "a");
    for (const char* p : {"/", "/d", "/e", "/v"}) store.setMode(p, 0755);
    for (const char* p : {"/d/a", "/d/c"}) store.setMode(p, 0644);
  }
  uint32_t flags(const std::string& path) { return store.flagWords[path]; }
  // The move or copy in the folders held for its paths, as the command holds them.
  ops::Outcome<int32_t> move(const std::string& from, const std::string& to, bool comments) {
    return ops::movePathToPathPreserveComments(*fm, store, from, to, comments,
                                               ops::holdClientPathFolders(store, from, to));
  }
  ops::Outcome<int32_t> copy(const std::string& from, const std::string& to, bool comments) {
    return ops::copyPathToPathPreserveComments(*fm, store, from, to, comments,
                                               ops::holdClientPathFolders(store, from, to));
  }
  ops::Outcome<int32_t> rename(const std::string& from, const std::string& to, bool comments) {
    return ops::renamePath(*fm, store, from, to, comments,
                           ops::holdClientPathFolders(store, from, to, ops::ItemNamed::AsSpelled));
  }
};

struct MoveCase {
  const char* what;
  std::function<void(Tree&)> arrange;
  std::string from, to;
  int32_t code;
  std::vector<std::string> there, gone;
};

TEST(MovePathPreservingComments, TakesTheFirstWayThatWorksAndLosesNothing) {
  const MoveCase cases[] = {
      {"a rename within the folder", nullptr, "/d/a", "/d/b", 0, {"/d/b"}, {"/d/a"}},
      {"into another folder under a name with a colon", nullptr, "/d/a", "/e/x:y", 0, {"/e/x:y"}, {"/d/a"}},
      {"onto its own path", nullptr, "/d/a", "/d/a", 0, {"/d/a"}, {}},
      {"onto an existing name", nullptr, "/d/a", "/d/c", kDarwinEEXIST, {"/d/a", "/d/c"}, {}},
      {"of nothing", nullptr, "/d/missing", "/e/x", kFileNotFoundErr, {}, {"/e/x"}},
      {"a system-locked file, lifted as root", [](Tree& t) { t.store.flagWords["/d/a"] = macfs::kSystemImmutable; },
       "/d/a", "/e/a", 0, {"/e/a"}, {"/d/a"}},
      {"a link whose rename is refused, made again", [](Tree& t) { t.store.renameFailure = kDarwinENOTSUP; }, "/d/l",
       "/e/l", 0, {"/e/l"}, {"/d/l"}},
      {"across volumes", nullptr, "/d/a", "/v/a", 0, {"/v/a"}, {"/d/a", "/v/.HS000.a"}},
      // Never a copy inside the original, which its removal would take along.
      {"a folder into itself, refused by every rename", [](Tree& t) { t.store.renameFailure = kDarwinEINVAL; }, "/d",
       "/d/inside", kDarwinEINVAL, {"/d/a", "/d/c"}, {"/d/inside", "/d/.HS000.inside"}},
      // The original could not be removed at all: the copy goes again.
      {"across volumes, the original kept whole",
       [](Tree& t) {
         t.store.add("/d/t", ItemKind::Directory).addFile("/d/t/x", "x");
         t.store.unremovable = {"/d/t/x"};
       },
       "/d/t", "/v/t", kDarwinEACCES, {"/d/t/x"}, {"/v/t", "/v/.HS000.t"}},
      // Part of the original went: the copy is the only whole one and stays.
      {"across volumes, the original partly removed",
       [](Tree& t) {
         t.store.add("/d/t", ItemKind::Directory).addFile("/d/t/x", "x").addFile("/d/t/y", "y");
         t.store.unremovable = {"/d/t/x"};
       },
       "/d/t", "/v/t", kDarwinEACCES, {"/d/t/x", "/v/t/x", "/v/t/y"}, {"/d/t/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    if (c.arrange) c.arrange(t);
    auto outcome = t.move(c.from, c.to, true);
    EXPECT_EQ(outcome.value, c.code);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(c.code));
    for (const auto& p : c.there) EXPECT_TRUE(t.store.contains(p)) << p;
    for (const auto& p : c.gone) EXPECT_FALSE(t.store.contains(p)) << p;
  }
}

// A busy item is renamed again 0.1 s apart, 21 times in all, before the move goes on.
TEST(MovePathPreservingComments, RetriesABusyItemBeforeFallingBack) {
  Tree t;
  t.store.renameFailure = kDarwinEBUSY;
  auto outcome = t.move("/d/a", "/e/a", false);
  EXPECT_EQ(outcome.value, kDarwinEBUSY);
  const auto renames = std::count_if(t.store.calls.begin(), t.store.calls.end(),
                                     [](const std::string& c) { return c == "rename /d/a /e/a"; });
  EXPECT_EQ(renames, 1 + ops::kBusyRenameCalls + 1);  // the plain move, the busy ones, the last fallback
  EXPECT_TRUE(t.store.contains("/d/a"));
  EXPECT_FALSE(t.store.contains("/e/.HS000.a"));
}

// A locked item is locked again wherever it ended: at the destination after a move or a
// copy, and the original too when it stayed.
TEST(MovePathPreservingComments, ALockedItemEndsLockedWhereverItIs) {
  {
    Tree t;
    t.store.flagWords["/d/a"] = macfs::kUserImmutable | macfs::kSystemImmutable;
    EXPECT_EQ(t.move("/d/a", "/e/a", false).value, 0);
    EXPECT_EQ(t.flags("/e/a"), macfs::kUserImmutable | macfs::kSystemImmutable);
  }
  {
    Tree t;
    t.store.flagWords["/d/a"] = macfs::kUserImmutable;
    EXPECT_EQ(t.move("/d/a", "/v/a", false).value, 0);
    EXPECT_EQ(t.flags("/v/a"), macfs::kUserImmutable);
  }
  {
    Tree t;
    t.store.flagWords["/d/a"] = macfs::kUserImmutable;
    EXPECT_EQ(t.move("/d/a", "/d/c", false).value, kDarwinEEXIST);
    EXPECT_EQ(t.flags("/d/a"), macfs::kUserImmutable);
  }
  {
    Tree t;
    t.store.flagWords["/d/a"] = macfs::kUserImmutable;
    EXPECT_EQ(t.copy("/d/a", "/e/a", true).value, 0);
    EXPECT_EQ(t.flags("/e/a"), macfs::kUserImmutable);
    EXPECT_EQ(t.flags("/d/a"), macfs::kUserImmutable);
    EXPECT_EQ(t.copy("/d/a", "/d/c", true).value, kDarwinEEXIST);
    EXPECT_EQ(t.flags("/d/a"), macfs::kUserImmutable);
  }
}

// A locked destination folder is unlocked for the move and locked again after it.
TEST(MovePathPreservingComments, PutsTheFoldersProtectionsBack) {
  Tree t;
  t.store.flagWords["/e"] = macfs::kUserImmutable;
  EXPECT_EQ(t.move("/d/a", "/e/a", false).value, 0);
  EXPECT_EQ(t.flags("/e"), macfs::kUserImmutable);
}

TEST(FSMoveRenameObjectUnicode, AnswersTheReferenceCallsCodes) {
  Tree t;
  auto ref = [&](const std::string& p) { return *t.store.referenceForPath(p); };
  macfs::ItemRef out;
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/e"), std::nullopt, nullptr), kParamErr);
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/d/c"), std::nullopt, &out), -120);
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/v"), std::nullopt, &out), -1303);
  t.store.calls.clear();
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/d"), std::nullopt, &out), 0);
  EXPECT_TRUE(t.store.calls.empty());
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/d"), "c", &out), kDuplicateNameErr);
  // The catalog's "/" is the volume's ":".
  EXPECT_EQ(ops::FSMoveRenameObjectUnicode(t.store, ref("/d/a"), ref("/e"), "x/y", &out), 0);
  EXPECT_TRUE(t.store.contains("/e/x:y"));
  EXPECT_EQ(out, ref("/e/x:y"));
}

TEST(RenamePath, RenamesInPlaceLiftingWhatStandsInTheWay) {
  {
    SCOPED_TRACE("a locked file stays locked under its new name");
    Tree t;
    t.store.flagWords["/d/a"] = macfs::kUserImmutable;
    EXPECT_EQ(t.rename("/d/a", "/d/b", false).value, 0);
    EXPECT_EQ(t.flags("/d/b"), macfs::kUserImmutable);
    EXPECT_FALSE(t.store.contains("/d/a"));
  }
  {
    SCOPED_TRACE("onto an existing name");
    Tree t;
    auto outcome = t.rename("/d/a", "/d/c", false);
    EXPECT_EQ(outcome.value, kDuplicateNameErr);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(kDuplicateNameErr));
    EXPECT_EQ(t.store.contents["/d/c"], Bytes{'c'});
    EXPECT_TRUE(t.store.contains("/d/a"));
  }
  {
    SCOPED_TRACE("a link whose rename is refused is made again");
    Tree t;
    t.store.renameFailure = kDarwinEACCES;
    EXPECT_EQ(t.rename("/d/l", "/d/m", false).value, 0);
    EXPECT_EQ(*t.store.linkDestination("/d/m"), "a");
    EXPECT_FALSE(t.store.contains("/d/l"));
  }
  {
    SCOPED_TRACE("a colon in the new name");
    Tree t;
    EXPECT_EQ(t.rename("/d/a", "/d/x:y", false).value, 0);
    EXPECT_TRUE(t.store.contains("/d/x:y"));
  }
}

// The folder's preparation would forget the pinned files: they stay pinned, all but the
// renamed one.
TEST(RenamePath, KeepsOtherPinnedFilesPinned) {
  Tree t;
  t.store.flagWords["/d/a"] = macfs::kUserImmutable;  // the first rename fails
  t.fm->pinnedFiles().pin("/d/a");
  t.fm->pinnedFiles().pin("/e/pinned");
  EXPECT_EQ(t.rename("/d/a", "/d/b", false).value, 0);
  EXPECT_EQ(t.fm->pinnedFiles().snapshot(), std::vector<std::string>{"/e/pinned"});
}

TEST(MoveFilesToTrash, StopsAtTheFirstItemThatFails) {
  Tree t;
  auto outcome = ops::moveFilesToTrash(*t.fm, t.store, {"/d/a", "/d/missing", "/d/c"});
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(kCocoaFileNoSuchFileError));
  EXPECT_TRUE(t.store.contains("/Trash/a"));
  EXPECT_TRUE(t.store.contains("/d/c"));

  auto none = ops::moveFilesToTrash(*t.fm, t.store, {});
  EXPECT_TRUE(none.value);
  EXPECT_EQ(none.leaves, ops::LastError::code(0));
}

// A refused item is tried again without its lock and ACL text, which it gets back in the
// trash; one that still fails gets them back where it is.
TEST(MoveFilesToTrash, LiftsTheLockAndTheAclAndPutsThemBack) {
  Tree t;
  t.store.flagWords["/d/a"] = macfs::kUserImmutable | macfs::kUserHidden;
  t.store.acls["/d/c"].text = "!#acl 1\n";
  EXPECT_TRUE(ops::moveFilesToTrash(*t.fm, t.store, {"/d/a", "/d/c"}).value);
  EXPECT_EQ(t.flags("/Trash/a"), macfs::kUserImmutable | macfs::kUserHidden);
  EXPECT_EQ(t.store.acls["/Trash/c"].text, "!#acl 1\n");

  t.store.addFile("/d/z", "z");
  t.store.flagWords["/d/z"] = macfs::kUserImmutable;
  t.store.trashFailures["/d/z"] = kDarwinEROFS;
  auto outcome = ops::moveFilesToTrash(*t.fm, t.store, {"/d/z"});
  EXPECT_EQ(outcome.leaves, ops::LastError::code(kCocoaFileWriteVolumeReadOnlyError));
  EXPECT_EQ(t.flags("/d/z"), macfs::kUserImmutable);
}

TEST(MoveFilesToTrash, TellsFailuresByCocoaCodes) {
  const std::pair<int, int32_t> table[] = {
      {kDarwinENOENT, 4},        {kDarwinEACCES, 513}, {kDarwinEPERM, 513}, {kDarwinEEXIST, 516},
      {kDarwinENAMETOOLONG, 514}, {kDarwinENOSPC, 640}, {kDarwinEROFS, 642}, {kDarwinEXDEV, 512},
  };
  for (const auto& [darwin, cocoa] : table) EXPECT_EQ(ops::trashFailureCode(darwin), cocoa) << darwin;
}

}  // namespace
