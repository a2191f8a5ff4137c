// labels: unit
// The path utilities' logic over an in-memory store: normalising, link resolution, free
// names, locking and temporary items.
#include <gtest/gtest.h>

#include "../console_capture.h"
#include "../memory_store.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_lock.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/temporary_items.h"
#include "filemanager/ops/unique_names.h"

using namespace ha;
using macfs::ItemKind;
using ops::LastError;

namespace {

// Exercises the naming, locking and temporary-item operations on a MemoryStore that each test
// fills with the items it needs. The operations are called directly with the fixture's manager and
// store, and both the value and the code left are compared, since some refusals leave 0 and some
// successes do not. The audit test stands apart from the fixture because it goes through
// ops::perform and needs a manager created over its own store.
class PathUtilities : public ::testing::Test {
 protected:
  std::shared_ptr<VLFileManager> fm_ = VLFileManager::create();
  test::MemoryStore store_;
};

TEST_F(PathUtilities, StandardizingCleansTheTextAndKeepsPrivateAsGiven) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In an absolute path each .. takes the component before it and stops at the root, so /../..
  // becomes /. In a relative path it is kept, because the component before it might be a link:
  // a/./../b loses only the single dot. A tilde with a known account name becomes that account's
  // home, while an unknown name stays as text.
  for (auto [in, out] :
       {Case{"/tmp/a", "/tmp/a"}, Case{"/private/tmp/a", "/private/tmp/a"},
        Case{"/private/var/log", "/private/var/log"}, Case{"//private//tmp/./x", "/private/tmp/x"},
        Case{"/Users/a/../b", "/Users/b"}, Case{"/a/b/", "/a/b"}, Case{"/../..", "/"}, Case{"a/./../b", "a/../b"},
        Case{"~root/x", "/root/x"}, Case{"~no-such-user-here/x", "~no-such-user-here/x"}, Case{"", ""}}) {
    auto outcome = ops::standardizePath(*fm_, store_, in);
    EXPECT_EQ(outcome.value, std::optional<std::string>(out)) << in;
    EXPECT_EQ(outcome.leaves, LastError::code(0)) << in;
  }
}

TEST_F(PathUtilities, ResolvingFollowsEveryLinkAndTakesDotDotPhysically) {
  store_.add("/a", ItemKind::Directory).add("/b", ItemKind::Directory).add("/b/c", ItemKind::File);
  // The target of /a/rel counts from /a, so ../b means /b; /a/chain takes one step more, through
  // rel.
  store_.addLink("/a/abs", "/b").addLink("/a/rel", "../b").addLink("/a/chain", "rel");
  // The two links point at each other, so following them would never end; the answer has to be
  // ELOOP and no path.
  store_.addLink("/l1", "/l2").addLink("/l2", "l1");
  struct Case {
    const char* in;
    std::optional<std::string> out;
    int32_t code;
  };
  for (auto [in, out, code] : {
           Case{"/a/abs/c", "/b/c", 0}, Case{"/a/rel/c", "/b/c", 0}, Case{"/a/chain/./c", "/b/c", 0},
           Case{"/a/abs/..", "/", 0},                  // the parent of /b, not /a
           Case{"/a/abs/new/../x", "/b/x", 0},         // beyond what exists: text only
           Case{"/a/rel", "/b", 0},                    // a final link too
           Case{"relative/./x", "relative/x", 0},      // nothing to resolve against
           Case{"/l1/x", std::nullopt, kDarwinELOOP},  // 62
       }) {
    auto outcome = ops::resolveSymlinksInNSPath(*fm_, store_, in);
    EXPECT_EQ(outcome.value, out) << in;
    EXPECT_EQ(outcome.leaves, LastError::code(code)) << in;
  }
  // A single failure is queued and it decides the answer. Unlike the existence test, the look-up
  // is not made again, and the path is not handed back half resolved.
  store_.failNext("/a", {kDarwinEACCES});
  auto refused = ops::resolveSymlinksInNSPath(*fm_, store_, "/a/abs");
  EXPECT_EQ(refused.value, std::nullopt);
  EXPECT_EQ(refused.leaves, LastError::code(kDarwinEACCES));
}

TEST_F(PathUtilities, TwoPathsAreEqualWhenTheyNameOneItem) {
  // /g is a second name of the very item /f, while /h is an item of its own and /l is a link with
  // its own identity.
  store_.add("/f", ItemKind::File).addHardLink("/g", "/f").add("/h", ItemKind::File).addLink("/l", "/f");
  EXPECT_TRUE(ops::pathIsEqualToPath(*fm_, store_, "/f", "/g").value);
  EXPECT_FALSE(ops::pathIsEqualToPath(*fm_, store_, "/f", "/h").value);
  EXPECT_FALSE(ops::pathIsEqualToPath(*fm_, store_, "/f", "/l").value);  // the link itself
  EXPECT_FALSE(ops::pathIsEqualToPath(*fm_, store_, "/f", "/missing").value);
  // The code of the look-up that failed, for the caller to hand on or not.
  EXPECT_EQ(ops::pathIsEqualToPath(*fm_, store_, "/f", "/g").leaves, LastError::code(0));
  EXPECT_EQ(ops::pathIsEqualToPath(*fm_, store_, "/f", "/missing").leaves, LastError::code(kDarwinENOENT));
  EXPECT_EQ(ops::pathIsEqualToPath(*fm_, store_, "/missing", "/f").leaves, LastError::code(kDarwinENOENT));
  EXPECT_TRUE(ops::knownFirmlinks().empty());
}

// Joins whole copies of the string, so a character of several bytes is never split; a count of
// zero or less gives an empty string.
std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(PathUtilities, FreeFileNamesCountUpAndShortenTheBaseByWholeCharacters) {
  // 304 characters, and deliberately not added to the folder below: a name that is free comes back
  // as it is, however long.
  const std::string longName = repeated("x", 300) + ".txt";
  const std::string accents = repeated("é", 200) + ".txt";  // 204 units, 404 bytes
  store_.add("/f", ItemKind::Directory);
  // These names have to be taken, or the operation would return them unchanged and never reach the
  // numbering.
  for (const std::string& name : {std::string("report.txt"), std::string("averylongname.text"), std::string("a😀😀.txt"),
                                  accents, std::string("ab.txt"), std::string("zz")})
    store_.add("/f/" + name, ItemKind::File);
  // Takes the number that a seed of 5 tries first, so that zz has to go on to 6.
  store_.add("/f/zz_v005", ItemKind::File);
  struct Case {
    std::string name;
    int32_t max;
    bool insertExtension;
    uint32_t seed;
    ops::UniqueName expected;
    int32_t code;
  };
  // The suffix takes 5 units and the extension is kept whole, so only the base gives way. For
  // averylongname.text at 12, _v001 and .text use 10 and leave av. An emoji counts as 2 units: at
  // 12 there are 3 left for a and one emoji, at 11 only 2, and the emoji goes entirely. A maximum
  // of 0 still limits a numbered name to 255 bytes: 9 for _v001.txt leave 246, which is 123
  // accented letters of 2 bytes. When no name can be had, the number answered is the seed.
  for (const auto& c : {
           Case{"free.txt", 0, true, 0, {"free.txt", 0}, 0},
           Case{longName, 0, true, 0, {longName, 0}, 0},  // free: kept even beyond the maximum
           Case{"report.txt", 0, true, 0, {"report_v001.txt", 1}, 0},
           Case{"report.txt", 0, false, 0, {"report.txt_v001", 1}, 0},
           Case{"report.txt", 0, true, 5, {"report_v005.txt", 5}, 0},
           Case{"zz", 0, true, 5, {"zz_v006", 6}, 0},
           Case{"averylongname.text", 12, true, 0, {"av_v001.text", 1}, 0},
           Case{"a😀😀.txt", 12, true, 0, {"a😀_v001.txt", 1}, 0},                  // 12 units
           Case{"a😀😀.txt", 11, true, 0, {"a_v001.txt", 1}, 0},                   // never half a pair
           Case{accents, 0, true, 0, {repeated("é", 123) + "_v001.txt", 1}, 0},  // 255 bytes
           Case{"ab.txt", 5, true, 0, {std::nullopt, 0}, kParamErr},             // no room for the suffix
           Case{"ab.txt", -1, true, 3, {std::nullopt, 3}, kParamErr},
       }) {
    auto outcome = ops::uniqueFileName(*fm_, store_, c.name, "/f", c.max, c.insertExtension, c.seed);
    EXPECT_EQ(outcome.value, c.expected) << c.name << " max " << c.max;
    EXPECT_EQ(outcome.leaves, LastError::code(c.code)) << c.name << " max " << c.max;
    // Cutting by bytes could end inside a character, which would show here as invalid UTF-8.
    if (outcome.value.name) {
      EXPECT_TRUE(isValidUtf8(*outcome.value.name)) << c.name;
    }
  }
  // A missing folder gives no name and hands the seed back, yet leaves 0, so the caller has to
  // look at the name and not at the code.
  auto noFolder = ops::uniqueFileName(*fm_, store_, "report.txt", "/missing", 0, true, 7);
  EXPECT_EQ(noFolder.value, (ops::UniqueName{std::nullopt, 7}));
  EXPECT_EQ(noFolder.leaves, LastError::code(0));
}

TEST(PathUtilitiesAudit, ExitLinesCarryTheCodeAndTheResultWithTheNumberUsed) {
  test::ConsoleCapture log;
  auto store = std::make_shared<test::MemoryStore>();
  store->add("/f", ItemKind::Directory).add("/f/report.txt", ItemKind::File);
  auto fm = VLFileManager::create(store);
  // Auditing has to be on before the calls. Each of the two then writes an entry and an exit line,
  // four in all, with the exits at 1 and 3.
  fm->setAuditEnabled(true);
  auto name =
      ops::perform(*fm, "uniqueFileName:inFolder:maxLength:insertExtension:suffixSeed:", {}, ops::uniqueFileName,
                   std::string("report.txt"), std::string("/f"), int32_t(0), true, uint32_t(0));
  EXPECT_EQ(name.value, (ops::UniqueName{"report_v001.txt", 1}));
  EXPECT_EQ(name.leaves, ops::LastError::code(0));
  // The exit line below has to carry the same ENOENT, written as 2, that this outcome hands back.
  const auto locked = ops::perform(*fm, "lockFileAtPath:", {}, ops::lockFileAtPath, std::string("/missing"));
  EXPECT_FALSE(locked.value);
  EXPECT_EQ(locked.leaves, ops::LastError::code(kDarwinENOENT));
  auto lines = log.linesContaining("<FMAudit>");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(": uniqueFileName:inFolder:maxLength:insertExtension:suffixSeed: errcode: 0 result: "
                          "\"report_v001.txt\" suffixUsed:1"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[3].find(": lockFileAtPath: errcode: 2 result: NO"), std::string::npos) << lines[3];
}

TEST_F(PathUtilities, FolderNamesReuseAnExistingFolder) {
  // The plain name is taken by a file, so numbering starts, and it stops at Backup_v001 because
  // that is already a folder and can be used. For a file name the same item would have counted as
  // taken.
  store_.add("/p/Backup", ItemKind::File).add("/p/Backup_v001", ItemKind::Directory);
  store_.add("/p/Kept", ItemKind::Directory).addLink("/p/Linked", "/p/Kept");
  struct Case {
    const char* name;
    int32_t max;
    uint32_t seed;
    ops::UniqueName expected;
    int32_t code;
  };
  // New does not exist and is answered as it stands. With a maximum of 8 the suffix leaves 3
  // characters of Backup, and the seed of 2 gives Bac_v002. With 5 the suffix alone fills the
  // maximum and nothing of the base would remain, which is refused.
  for (const auto& c : {
           Case{"Backup", 0, 0, {"Backup_v001", 1}, 0},
           Case{"Kept", 0, 0, {"Kept", 0}, 0},
           Case{"New", 0, 0, {"New", 0}, 0},
           Case{"Linked", 0, 0, {"Linked_v001", 1}, 0},  // a link to a folder is not a folder
           Case{"Backup", 8, 2, {"Bac_v002", 2}, 0},
           Case{"Backup", 5, 0, {std::nullopt, 0}, kParamErr},
       }) {
    auto outcome = ops::locateFolderName(*fm_, store_, c.name, "/p", c.max, c.seed);
    EXPECT_EQ(outcome.value, c.expected) << c.name;
    EXPECT_EQ(outcome.leaves, LastError::code(c.code)) << c.name;
  }
}

TEST_F(PathUtilities, LockingSetsTheUserImmutableFlagOnce) {
  store_.add("/f", ItemKind::File);
  struct Step {
    bool lock;
    bool result;
    uint32_t flagsAfter;
  };
  // The steps run in order on one item, each starting from the flags the last one left. The result
  // tells whether the flag changed, so locking a locked file answers false with code 0, and
  // unlocking an unlocked one does the same.
  for (auto [lock, result, flagsAfter] :
       {Step{true, true, 2}, Step{true, false, 2}, Step{false, true, 0}, Step{false, false, 0}}) {
    auto outcome = lock ? ops::lockFileAtPath(*fm_, store_, "/f") : ops::unlockFileAtPath(*fm_, store_, "/f");
    EXPECT_EQ(outcome.value, result);
    EXPECT_EQ(outcome.leaves, LastError::code(0));
    EXPECT_EQ(store_.flagWords["/f"], flagsAfter);
  }
  store_.add("/refused", ItemKind::File);
  store_.refusedBits = macfs::kUserImmutable;  // from here on, no item can be locked
  // These refusals answer false as well, and only the code tells them from a lock that was already
  // there. An empty path leaves EINVAL and not ENOENT.
  for (auto [path, code] :
       {std::pair<const char*, int>{"/missing", kDarwinENOENT}, {"", kDarwinEINVAL}, {"/refused", kDarwinEPERM}}) {
    auto outcome = ops::lockFileAtPath(*fm_, store_, path);
    EXPECT_FALSE(outcome.value) << path;
    EXPECT_EQ(outcome.leaves, LastError::code(code)) << path;
  }
}

TEST_F(PathUtilities, LockingALinkLeavesItsTargetAlone) {
  store_.add("/t", ItemKind::File).addLink("/l", "/t");
  EXPECT_TRUE(ops::lockFileAtPath(*fm_, store_, "/l").value);
  // The flag lands on the link itself, as an operation that followed it would have locked /t
  // instead.
  EXPECT_EQ(store_.flagWords["/l"], macfs::kUserImmutable);
  EXPECT_EQ(store_.flagWords["/t"], 0u);
}

TEST_F(PathUtilities, TemporaryItemsLiveInThePrivateFolderAndLeaveZeroOnceMade) {
  const std::string prefix = ops::temporaryItemsFolder() + "/";
  auto folder = ops::makeTempDirectory(*fm_, store_);
  ASSERT_TRUE(folder.value);
  EXPECT_EQ(folder.value->rfind(prefix + "hs.vlfm.temp.dir.", 0), 0u) << *folder.value;
  // The fixed part hs.vlfm.temp.dir. has 17 characters, and 7 more make the name distinct.
  EXPECT_EQ(folder.value->size(), prefix.size() + 17 + 7);
  EXPECT_EQ(store_.permissions(*folder.value), 0700u);
  EXPECT_EQ(folder.leaves, LastError::code(0));

  auto hidden = ops::makeInvisibleTempDirectory(*fm_, store_);
  ASSERT_TRUE(hidden.value);
  EXPECT_EQ(hidden.value->rfind(prefix + ".hs.vlfm.temp.dir.", 0), 0u) << *hidden.value;
  // Hidden twice over: by the dot at the start of the name and by the flag.
  EXPECT_EQ(store_.flagWords[*hidden.value], macfs::kUserHidden);
  EXPECT_EQ(hidden.leaves, LastError::code(0));  // the flag call's

  // The invisible file's hidden flag is asked for on a name where nothing exists: 2.
  const std::pair<decltype(&ops::makeTempFile), int32_t> files[] = {{&ops::makeTempFile, 0},
                                                                     {&ops::makeInvisibleTempFile, kDarwinENOENT}};
  for (auto [make, leaves] : files) {
    // Two names are asked for in a row with nothing made in between, so being free in the store is
    // not enough: the second has to differ from the first.
    auto a = make(*fm_, store_), b = make(*fm_, store_);
    ASSERT_TRUE(a.value && b.value);
    EXPECT_NE(*a.value, *b.value);
    EXPECT_EQ(a.value->rfind(prefix, 0), 0u);
    // Searched for anywhere in the path and not straight after the prefix, as this loop covers the
    // invisible form too.
    EXPECT_NE(a.value->find("hs.vlfm.temp.file."), std::string::npos);
    EXPECT_FALSE(store_.contains(*a.value));  // nothing is created
    EXPECT_EQ(a.leaves, LastError::code(leaves));
  }
}

// What a temporary item met travels with it; that the commands keep it out of the session's
// last error is the dispatcher's rule (last_error_rule_test.cpp).
TEST_F(PathUtilities, ATemporaryItemThatCannotBeHadLeavesWhatItMet) {
  // The folder that should hold the items is made to be missing, so creating anything in it fails
  // with ENOENT.
  store_.missingFolders.insert(ops::temporaryItemsFolder());
  // Both forms have to report the failed creation itself, with no path in the value.
  for (auto make : {&ops::makeTempDirectory, &ops::makeInvisibleTempDirectory}) {
    auto made = make(*fm_, store_);
    EXPECT_FALSE(made.value);
    EXPECT_EQ(made.leaves, LastError::code(kDarwinENOENT));
  }
}

}  // namespace
