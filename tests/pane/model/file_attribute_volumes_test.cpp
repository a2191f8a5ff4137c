// labels: integration
// File attribute records on loop-mounted ext4, xfs and btrfs: what a record reads from an
// item against os.lstat, getfattr and lsattr, and applying one item's record to another
// as root and as an ordinary user (this test's own executable under setpriv).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/posix_calls.h"
#include "pane/model/file_attribute_apply.h"
#include "pane/model/file_attribute_read.h"
#include "platform/process_spawn.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/test_paths.h"

using namespace ha;
using namespace ha::fileattr;
namespace fs = std::filesystem;

namespace {

// The ordinary user test hands its files to this same number, written out as 65534:65534 in its
// chown command, so the two have to change together.
constexpr uid_t kOrdinaryUser = 65534;
// These three variables carry the helper's arguments. runHelperAsUser sets them and the disabled
// helper test reads them back in the child process.
constexpr const char* kSourceVariable = "HA_TEST_FAI_SOURCE";
constexpr const char* kTargetVariable = "HA_TEST_FAI_TARGET";
constexpr const char* kModeVariable = "HA_TEST_FAI_MODE";

// What the system's tools say of a path (item_oracle.py).
struct Seen {
  unsigned mode = 0, uid = 0, gid = 0, nlink = 0;
  uint64_t ino = 0, size = 0;
  int64_t mtime = 0;
  // Each is one word without spaces, since they are read by stream extraction. An item without
  // attributes has "-" here, which keeps the letters from moving into this field.
  std::string attributes, letters;
};
// Runs the script on one path and reads its words in the order the script prints them, so the
// reading order here and the printing order there must stay the same.
Seen seen(const fs::path& path) {
  std::istringstream in(test::commandOutput(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                                            "/tests/pane/model/item_oracle.py '" + path.string() + "'"));
  Seen s;
  std::string mode;
  in >> mode >> s.uid >> s.gid >> s.nlink >> s.ino >> s.size >> s.mtime >> s.attributes >> s.letters;
  // The mode comes as octal text behind a two-character prefix, as Python writes it: "0o100640"
  // loses "0o" and is read in base 8. With no output at all the mode becomes 0 instead of an
  // exception from substr or stoul, and the caller's comparison fails.
  s.mode = unsigned(std::stoul(mode.empty() ? "0" : mode.substr(2), nullptr, 8));
  return s;
}

// Succeeds only when the shell exits with 0. The callers join their commands with &&, so the first
// one that fails fails the whole line.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
// Quotes a path for the shell. A path with a single quote in it would end the quoting early, so
// the names used here have none.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Reads the type in host byte order, the same way the helper copies it in, so that the two numbers
// can be compared directly.
uint32_t finderType(const FSCatalogInfo& c) {
  uint32_t t;
  std::memcpy(&t, c.finderInfo, 4);
  return t;
}

// The helper's side, run as an ordinary user: applies the record of the source to the
// target (mode "apply"), or the record's Finder info only (mode "finder"), and passes only
// when that answered YES.
TEST(FileAttributeHelper, DISABLED_AppliesTheSourceToTheTarget) {
  const char* source = std::getenv(kSourceVariable);
  const char* target = std::getenv(kTargetVariable);
  const char* mode = std::getenv(kModeVariable);
  // Started without runHelperAsUser, the variables are missing. This stops the test before a null
  // pointer is turned into a string.
  ASSERT_TRUE(source && target && mode);
  auto fm = VLFileManager::create();
  auto record = readFileAttributes(*fm, source, 7).value;
  ASSERT_TRUE(record);
  if (std::string(mode) == "finder") {
    const uint32_t type = 0x54455854;  // 'TEXT'
    // Puts a known type into the record, whatever the source had, so that the parent can look for
    // exactly this value on the target afterwards.
    std::memcpy(record->catalog.finderInfo, &type, 4);
    auto applied = applyFinderInfo(*fm, *record, std::string(target));
    EXPECT_TRUE(applied.value) << applied.leaves.value();
  } else {
    auto applied = applyFileAttributes(*fm, *record, target, {true, true, true, false, true});
    EXPECT_EQ(applied.leaves.value(), 0);
  }
}

// Runs the disabled helper test in a child process, because the whole process has to give up root
// and the tests after this one still need it. True means that the helper's own expectations held
// under the ordinary user.
bool runHelperAsUser(const fs::path& source, const fs::path& target, const std::string& mode) {
  ::setenv(kSourceVariable, source.c_str(), 1);
  ::setenv(kTargetVariable, target.c_str(), 1);
  ::setenv(kModeVariable, mode.c_str(), 1);
  // The link is resolved here because in the child, once setpriv runs, /proc/self/exe would name
  // setpriv. Clearing the groups takes away what root's supplementary groups would still allow.
  // The filter has to keep matching the helper's suite name, and the disabled test runs only with
  // the extra option.
  auto status = runProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOrdinaryUser),
                            "--regid=" + std::to_string(kOrdinaryUser), "--clear-groups",
                            fs::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=FileAttributeHelper.*"});
  // The child must have been started, have ended by itself and have returned 0; a child killed by
  // a signal counts as a failure.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Gives each test, for each file system, its own loop volume and file manager. The tests can
// therefore reuse short names such as x and y without meeting one another's files.
class FileAttributeVolume : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the body never meets a null
    // volume_ or fm_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop mounts)";
    volume_ = std::make_unique<test::LoopVolume>(GetParam());
    ASSERT_TRUE(volume_->ready());
    // The ordinary user of the helper has to reach the files: 0711 lets it pass through the parent
    // directory without listing it, and 0777 lets it work in the root of the volume.
    ASSERT_EQ(::chmod(volume_->mountPoint().parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(volume_->mountPoint().c_str(), 0777), 0);
    fm_ = VLFileManager::create();
  }
  fs::path at(const std::string& name) const { return *volume_ / name; }
  FSCatalogInfo catalogOf(const fs::path& path) {
    // Asks for every field in the low 16 bits but 0x80, which makes 0xFF7F. A failed read marks
    // the test as failed and still returns an empty record, so callers need no check of their own.
    auto r = ops::getCatalogInfoAtPath(*fm_, fm_->store(), 0xFFFF & ~0x80u, path.string()).value;
    EXPECT_EQ(r.code, 0) << path;
    return r.record.value_or(FSCatalogInfo{});
  }

  // Members are destroyed in reverse order, so the fixture lets go of the file manager before the
  // volume it works on.
  std::unique_ptr<test::LoopVolume> volume_;
  std::shared_ptr<VLFileManager> fm_;
};

TEST_P(FileAttributeVolume, DescribesFilesFoldersLinksAndPackagesAsTheSystemDoes) {
  const fs::path file = at("a.txt"), folder = at("folder"), link = at("link"), package = at("Thing.app");
  std::ofstream(file) << std::string(1234, 'x');
  // The hard link raises the link count to 2, which the record must report. The d letter set by
  // chattr is the Linux side of the nodump flag expected further down.
  ASSERT_TRUE(run("chown 1000:1001 " + q(file) + " && chmod 0640 " + q(file) + " && ln " + q(file) + " " +
                  q(at("hard")) + " && setfattr -n user.colour -v blue " + q(file) + " && chattr +d " + q(file)));
  ASSERT_TRUE(run("mkdir " + q(folder) + " " + q(package) + " && ln -s a.txt " + q(link)));
  // The comment is stored as an extended attribute, which is why the summary below counts two
  // attributes and not one.
  ASSERT_TRUE(ops::setExtendedAttributeNamed(*fm_, fm_->store(), ops::kFinderCommentAttribute, file.string(),
                                             Bytes{'n', 'o', 't', 'e'})
                  .value);

  auto r = readFileAttributes(*fm_, file.string(), 7).value;
  ASSERT_TRUE(r);
  // The expected numbers come from the system's own tools and not from this program's reading
  // code, so a mistake there cannot confirm itself.
  const Seen s = seen(file);
  EXPECT_EQ(r->catalog.permissions.mode, s.mode);
  EXPECT_EQ(r->catalog.permissions.userID, s.uid);
  EXPECT_EQ(r->catalog.permissions.groupID, s.gid);
  EXPECT_EQ(r->linkCount, s.nlink);
  EXPECT_TRUE(r->fileIsHardLinked());
  EXPECT_EQ(r->fileINode(), s.ino);
  EXPECT_EQ(r->fileSize(), s.size);
  EXPECT_EQ(r->bsdTime, s.mtime);
  EXPECT_EQ(r->fileFullPath(), file.string());
  EXPECT_EQ(fileType(*fm_, *r).value, "NSFileTypeRegular");
  EXPECT_NE(s.attributes.find("user.colour"), std::string::npos);
  EXPECT_FALSE(r->hasEmptyExtendedAttributes());
  EXPECT_FALSE(extendedAttributesDigest(*fm_, *r).value.empty());
  EXPECT_NE(s.letters.find('d'), std::string::npos);
  EXPECT_EQ(r->fileBSDFlagsAsString(), "nodump");
  EXPECT_FALSE(r->hasEmptyFinderComment());
  EXPECT_EQ(finderCommentDigest(*fm_, *r).value, (Bytes{'n', 'o', 't', 'e'}));
  EXPECT_EQ(readFinderComment(*fm_, *r).value, "note");
  EXPECT_EQ(extendedAttributesSummary(*fm_, *r).value, "2 extended attributes");  // the colour and the comment
  EXPECT_TRUE(r->hasEmptyACL());
  // 0640 in letters: read and write for the owner, read for the group, nothing for others.
  EXPECT_EQ(r->filePermissionsString(), "rw- r-- ---");

  auto f = readFileAttributes(*fm_, folder.string(), 7).value;
  ASSERT_TRUE(f);
  const Seen sf = seen(folder);
  EXPECT_TRUE(f->fileIsDirectory());
  EXPECT_FALSE(f->fileIsPackage());
  EXPECT_EQ(f->catalog.permissions.mode, sf.mode);
  EXPECT_EQ(f->linkCount, 0);  // not kept for folders
  EXPECT_EQ(f->fileSize(), 0u);
  EXPECT_TRUE(f->hasEmptyExtendedAttributes());
  EXPECT_EQ(sf.attributes, "-");

  // The record has to describe the link and not the a.txt behind it: its mode and time are
  // compared with what the oracle says of the link.
  auto l = readFileAttributes(*fm_, link.string()).value;
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->fileIsSymLink());
  EXPECT_FALSE(l->fileIsDirectory());
  EXPECT_EQ(l->fileHFSTypeStr(), "slnk");
  EXPECT_EQ(l->fileFinderFlags() & 0x8000, 0x8000);
  EXPECT_EQ(l->catalog.permissions.mode, seen(link).mode);
  EXPECT_EQ(l->bsdTime, seen(link).mtime);

  // The directory is empty, so its name ending in .app is all there is to make it a package and an
  // application.
  auto p = readFileAttributes(*fm_, package.string()).value;
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->fileIsPackage());
  EXPECT_TRUE(p->fileIsApplication());

  // A path that does not exist gives no record and a nonzero code, never an empty record that
  // looks like a success.
  auto missing = readFileAttributes(*fm_, at("missing").string());
  EXPECT_FALSE(missing.value);
  EXPECT_NE(missing.leaves.value(), 0);
}

// The catalog-record builders agree with the collection; a package aggregates its contents
// once and leaves the totals in the manager's cache.
TEST_P(FileAttributeVolume, CatalogBuildersAgreeAndPackagesAggregate) {
  const fs::path file = at(".notes"), package = at("Kit.bundle"), inner = at("Kit.bundle/data");
  std::ofstream(file) << "12345";
  ASSERT_TRUE(run("chown 1000:1001 " + q(file) + " && mkdir " + q(package)));
  std::ofstream(inner) << std::string(100, 'p');
  // The file inside is made newer than its package, so the aggregated date can only come from the
  // contents. The package is touched last, after the inner file was created, because creating an
  // entry changes the directory's own time.
  ASSERT_TRUE(run("touch -m -d @1600000000 " + q(inner) + " && touch -m -d @1500000000 " + q(package)));

  auto collected = readFileAttributes(*fm_, file.string()).value;
  ASSERT_TRUE(collected);
  const FSCatalogInfo catalog = catalogOf(file);
  auto st = ops::lstatPath(*fm_, fm_->store(), file.string(), nullptr).value;
  ASSERT_EQ(st.result, 0);
  // Builds the same file's record from a catalog entry, with the parent folder and name given as
  // text. The reference for the other two builders is then taken from this record.
  auto fromParent =
      FileAttributeInfo::fromCatalog(volume_->mountPoint().string(), catalog, &st.record, false, ".notes");
  auto ref = itemReference(*fm_, fromParent).value;
  ASSERT_TRUE(ref);
  HFSUniStr255 name{};
  // Six is the number of UTF-16 units in ".notes", with no terminator counted. The name is plain
  // ASCII, so each char becomes one unit.
  name.length = 6;
  for (int i = 0; i < 6; ++i) name.unicode[i] = uint16_t(".notes"[i]);
  auto fromName = fileAttributesFromCatalog(*fm_, *ref, catalog, name, std::nullopt);
  EXPECT_EQ(fromName.leaves.value(), 0);
  auto fromReference = fileAttributesFromCatalog(*fm_, *ref, catalog, &st.record, false, ".notes");
  EXPECT_EQ(fromReference.leaves.value(), 0);
  // All three ways of building must agree with the record collected from the path, in the masked
  // summary as well as in path, inode and size.
  for (const FileAttributeInfo* built : {&fromParent, &fromName.value, &fromReference.value}) {
    auto a = collected->consolidatedAttribs(), b = built->consolidatedAttribs();
    EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&a, &b), 0u);
    EXPECT_EQ(built->fileFullPath(), file.string());
    EXPECT_EQ(built->fileINode(), collected->fileINode());
    EXPECT_EQ(built->fileSize(), 5u);
    EXPECT_TRUE(built->isInvisible());
    EXPECT_EQ(built->fileFinderFlags() & 0x4000, 0x4000);  // a dot name is invisible
  }
  // Account names as the system's databases give them, else the ID in parentheses.
  const passwd* user = ::getpwuid(1000);
  const group* grp = ::getgrgid(1001);
  EXPECT_EQ(userName(*fm_, *collected).value, user ? std::string(user->pw_name) : "(1000)");
  EXPECT_EQ(groupName(*fm_, *collected).value, grp ? std::string(grp->gr_name) : "(1001)");

  auto p = readFileAttributes(*fm_, package.string()).value;
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->fileIsPackage());
  // The first request has to walk the folder: the inner file's 100 bytes become the package's
  // size, and the record notes that the size was calculated.
  auto aggregated = readPackageAggregate(*fm_, *p);
  EXPECT_TRUE(aggregated.value) << aggregated.leaves.value();
  EXPECT_EQ(p->fileSize(), 100u);
  EXPECT_TRUE(p->packageSizeCalculated());
  // Record dates count seconds from 2001, not 1970. The difference is 978307200, so 1600000000
  // becomes 621692800.
  const double latest = 1600000000.0 - kSecondsFrom1970To2001;
  EXPECT_EQ(p->fileModificationDate(), latest);
  auto cached = fm_->packageAggregationCache().cachedPackage(package.string());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->find("s")->unsignedLongLongValue(), 100u);
  // A second record of the same package takes the cache's totals.
  auto again = readFileAttributes(*fm_, package.string()).value;
  // 4242 bytes and 3 items do not match the folder, which holds 100 bytes in one file. If they
  // turn up in the second record, they came from the cache and not from another walk. The record
  // is read before this change, so the cache must be asked at aggregation time.
  fm_->packageAggregationCache().updateCachedPackage(package.string(), latest, 4242, 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(readPackageAggregate(*fm_, *again).value);
  EXPECT_EQ(again->fileModificationDate(), latest);
  EXPECT_EQ(again->fileSize(), 4242u);
  EXPECT_EQ(again->fileValence(), 3u);

  // The volume's format as ID and signature: the letters of its type name.
  const std::string type = GetParam();
  // Packs the first four letters with the first on top: "ext4" gives 0x65787434. "xfs" has only
  // three, so its last byte is 0 and the result is 0x78667300; of "btrfs" only "btrf" counts,
  // 0x62747266.
  const int32_t expected = int32_t(uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 |
                                   uint32_t(uint8_t(type[2])) << 8 | uint8_t(type.size() > 3 ? type[3] : 0));
  EXPECT_EQ(fileSystemKind(*fm_, *collected).value, expected);
}

// X's owner, mode, dates, flags, attributes, ACL text and comment go to Y, which is renamed
// to X's name where the two differ only by case.
TEST_P(FileAttributeVolume, AppliesOneItemToAnotherAsRoot) {
  // The two names differ only by case, and these volumes keep them apart as separate files. With
  // two folders, Report.TXT is still free beside the target.
  ASSERT_TRUE(fs::create_directory(at("from")) && fs::create_directory(at("to")));
  const fs::path x = at("from/Report.TXT"), y = at("to/report.txt"), renamed = at("to/Report.TXT");
  std::ofstream(x) << "x";
  std::ofstream(y) << "y";
  ASSERT_TRUE(run("chown 1000:1001 " + q(x) + " && chmod 0604 " + q(x) + " && touch -m -d @1500000000 " + q(x) +
                  " && setfattr -n user.k -v v " + q(x) + " && chattr +d " + q(x)));
  ASSERT_TRUE(ops::setExtendedAttributeNamed(*fm_, fm_->store(), ops::kFinderCommentAttribute, x.string(),
                                             Bytes{'h', 'i'})
                  .value);
  // The identifier ends in 3E8, which is 1000 in hex, the same user ID that the entry gives in
  // decimal after the name.
  const std::string acl = "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:olga:1000:allow:read\n";
  ASSERT_TRUE(ops::setACLFromString(*fm_, fm_->store(), acl, x.string()).value);
  // The target is compared with what x gives back and not with the literal above, so the check
  // does not depend on the text being stored letter for letter.
  const auto xACL = ops::getACLAsStringAtNSPath(*fm_, fm_->store(), x.string()).value.text;
  ASSERT_TRUE(xACL);
  // Remembered before the apply, to prove later that y itself was renamed and not replaced by a
  // copy with a new inode.
  const uint64_t yInode = seen(y).ino;

  auto record = readFileAttributes(*fm_, x.string(), 7).value;
  ASSERT_TRUE(record);
  const ApplyChoices everything{true, true, true, true, true};
  auto applied = applyFileAttributes(*fm_, *record, y.string(), everything);
  ASSERT_EQ(applied.leaves.value(), 0) << applied.value.size();
  // The old spelling must be gone; the same inode is then looked up under the new one.
  EXPECT_FALSE(fs::exists(y));
  const Seen sy = seen(renamed);
  EXPECT_EQ(sy.ino, yInode);
  EXPECT_EQ(sy.uid, 1000u);
  EXPECT_EQ(sy.gid, 1001u);
  EXPECT_EQ(sy.mode, 0100604u);
  EXPECT_EQ(sy.mtime, 1500000000);
  EXPECT_NE(sy.attributes.find("user.k"), std::string::npos);
  EXPECT_NE(sy.letters.find('d'), std::string::npos);
  EXPECT_EQ(ops::getACLAsStringAtNSPath(*fm_, fm_->store(), renamed.string()).value.text, xACL);
  EXPECT_EQ(ops::readFinderComment(*fm_, fm_->store(), renamed.string()).value, "hi");

  // A name taken in the target's folder is never replaced: the rename fails, nothing is lost.
  std::ofstream(y) << "another";
  // y now exists again in lower case while the first target still holds the name Report.TXT, so
  // the rename has nowhere to go.
  const uint64_t takenInode = seen(renamed).ino;
  auto refused = applyFileAttributes(*fm_, *record, y.string(), everything);
  EXPECT_NE(refused.leaves.value(), 0);
  // Just one part fails. Owner, mode, dates and the rest were applied to y, and only the name is
  // reported.
  ASSERT_EQ(refused.value.size(), 1u);
  EXPECT_EQ(refused.value[0].part, AppliedPart::Name);
  EXPECT_EQ(seen(renamed).ino, takenInode);
  EXPECT_TRUE(fs::exists(y));
}

// A locked target takes the record, and a locked record leaves its target locked.
TEST_P(FileAttributeVolume, LockedTargetsAndLockedRecords) {
  const fs::path x = at("x"), y = at("y");
  std::ofstream(x) << "x";
  std::ofstream(y) << "y";
  // The immutable flag goes on last and only on y. While it is set, Linux refuses a change of mode
  // or dates even to root, so the apply has to lift it first.
  ASSERT_TRUE(run("chmod 0600 " + q(x) + " && touch -m -d @1400000000 " + q(x) + " && chattr +i " + q(y)));
  auto record = readFileAttributes(*fm_, x.string()).value;
  ASSERT_TRUE(record);
  auto applied = applyFileAttributes(*fm_, *record, y.string());
  EXPECT_EQ(applied.leaves.value(), 0);
  EXPECT_EQ(seen(y).mode, 0100600u);
  EXPECT_EQ(seen(y).mtime, 1400000000);
  // The record is not locked, so the target's own lock does not come back after the apply.
  EXPECT_EQ(seen(y).letters.find('i'), std::string::npos);

  // The lock is held in two places, the record's lock mark and the uchg flag, and a locked item
  // has both. Setting only one would make a record that no real item gives.
  record->setFileIsLocked(true);
  record->bsdFlags = 0x2;  // uchg, as a locked item carries it
  record->catalog.permissions.mode = 0100640;
  applied = applyFileAttributes(*fm_, *record, y.string());
  EXPECT_EQ(applied.leaves.value(), 0);
  // The new mode has to arrive before the lock does: once the flag is set, the change from 0600 to
  // 0640 would be refused.
  EXPECT_EQ(seen(y).mode, 0100640u);
  EXPECT_NE(seen(y).letters.find('i'), std::string::npos);
  EXPECT_TRUE(catalogOf(y).nodeFlags & 0x0001);
  // Takes the flag off again, since an immutable file can be neither changed nor deleted.
  run("chattr -i " + q(y));
}

// A locked record locks its target before the comment is written. Without the extended
// attributes (which would carry it), a comment the target then refuses is lost from it:
// the apply fails. Without a comment nothing is written, and the apply succeeds.
TEST_P(FileAttributeVolume, ACommentTheTargetRefusesFailsTheApply) {
  const fs::path x = at("x"), y = at("y");
  std::ofstream(x) << "x";
  std::ofstream(y) << "y";
  // The pass without a comment comes first, because x keeps its comment once it is written. Both
  // passes use the same y.
  for (const bool commented : {false, true}) {
    SCOPED_TRACE(commented ? "with a comment" : "without a comment");
    if (commented) {
      ASSERT_TRUE(
          ops::setExtendedAttributeNamed(*fm_, fm_->store(), ops::kFinderCommentAttribute, x.string(), Bytes{'h', 'i'})
              .value);
    }
    // Read again in each pass, so that the record knows of the comment just added to x.
    auto record = readFileAttributes(*fm_, x.string(), 7).value;
    ASSERT_TRUE(record);
    record->setFileIsLocked(true);
    record->bsdFlags = 0x2;  // uchg, as a locked item carries it
    auto applied = applyFileAttributes(*fm_, *record, y.string(), {true, true, true, false, false});
    // With the same lock and the same choices in both passes, the comment alone decides between
    // success and failure.
    EXPECT_EQ(applied.leaves.value() != 0, commented) << applied.leaves.value();
    if (commented) {
      // at() throws on an empty list, so a missing report shows up as a failed test instead of a
      // read past the end.
      EXPECT_EQ(applied.value.at(0).part, AppliedPart::Comment);
    }
    // The lock stays on the target in both passes, also when the comment was refused.
    EXPECT_NE(seen(y).letters.find('i'), std::string::npos);
    // A read that gives no value counts as empty here; in neither pass may the text "hi" reach y.
    EXPECT_EQ(ops::readFinderComment(*fm_, fm_->store(), y.string()).value.value_or(""), "");
    // Without this the next pass would begin with a locked y.
    run("chattr -i " + q(y));
  }
}

// An append-only target refuses the record's dates: the apply fails, and the target keeps
// its append flag, its data and its dates.
TEST_P(FileAttributeVolume, AnAppendOnlyTargetThatRefusesTheRecordKeepsItsFlag) {
  const fs::path x = at("x"), y = at("y");
  std::ofstream(x) << "x";
  std::ofstream(y) << "kept";
  // The append flag is set after y has its content, because opening the file to overwrite it would
  // be refused from then on.
  ASSERT_TRUE(run("chmod 0600 " + q(x) + " && touch -m -d @1400000000 " + q(x) + " && chattr +a " + q(y)));
  const Seen before = seen(y);
  auto record = readFileAttributes(*fm_, x.string()).value;
  ASSERT_TRUE(record);
  auto refused = applyFileAttributes(*fm_, *record, y.string());
  EXPECT_NE(refused.leaves.value(), 0);
  // One failure, the catalog part, carrying the very code that the whole apply answers with. The
  // number itself is left open, as only the match matters.
  EXPECT_EQ(refused.value, (std::vector<PartFailure>{{AppliedPart::Catalog, refused.leaves.value()}}));
  const Seen after = seen(y);
  // The flag must be there after the refusal too, so an apply that takes it off while working has
  // to put it back.
  EXPECT_NE(after.letters.find('a'), std::string::npos) << after.letters;
  EXPECT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(after.size, before.size);
  run("chattr -a " + q(y));
}

// As an ordinary user: the owner cannot change and that is no failure; the mode and dates
// still do. A user's 0444 file takes Finder info and stays 0444.
TEST_P(FileAttributeVolume, AppliesAsAnOrdinaryUser) {
  const fs::path x = at("x"), y = at("y"), readOnly = at("readonly");
  std::ofstream(x) << "x";
  std::ofstream(y) << "y";
  std::ofstream(readOnly) << "r";
  // x belongs to another user, and its mode 0644 lets the helper read it.
  ASSERT_TRUE(run("chown 1000:1000 " + q(x) + " && chmod 0644 " + q(x) + " && touch -m -d @1300000000 " + q(x)));
  // Both targets belong to the helper's user, since only an owner or root may change a file's mode
  // or set its dates. With 0444 even the owner may not open the file for writing, which is the
  // case the second run needs.
  ASSERT_TRUE(run("chown 65534:65534 " + q(y) + " " + q(readOnly) + " && chmod 0600 " + q(y) + " && chmod 0444 " +
                  q(readOnly)));
  ASSERT_TRUE(runHelperAsUser(x, y, "apply"));
  const Seen sy = seen(y);
  // The record asks for owner 1000, which an ordinary user cannot give away, so the old owner
  // stays while mode and dates follow x.
  EXPECT_EQ(sy.uid, 65534u);
  EXPECT_EQ(sy.mode, 0100644u);
  EXPECT_EQ(sy.mtime, 1300000000);

  ASSERT_TRUE(runHelperAsUser(x, readOnly, "finder"));
  // If the mode was widened to let the write through, it has to be back at 0444 afterwards.
  EXPECT_EQ(seen(readOnly).mode, 0100444u);
  // This is the type the helper put into its record, now read back from the file by the parent
  // process.
  EXPECT_EQ(finderType(catalogOf(readOnly)), 0x54455854u);
}

// Each name serves three purposes: the file system to create, the letters behind the expected
// format number, and the ending of the test's name, such as /ext4. gtest accepts only letters,
// digits and underscores in that ending.
INSTANTIATE_TEST_SUITE_P(Volumes, FileAttributeVolume, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
