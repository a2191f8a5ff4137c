// labels: integration slow
// ZIP archives with metadata over TCP against the agent binary on a loop-mounted ext4
// volume: archives made by the agent are read with Python's zipfile, plistlib and struct
// (tests/agent/zip_oracle.py), archives made by zipfile are extracted by the agent, and the
// volume is read with the system calls themselves.
#include <gtest/gtest.h>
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
#include "support/test_paths.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

using ha::test::contentOf;
using ha::test::lstatOf;
using ha::test::rawAttributes;

bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

std::string oracle(const std::string& arguments) {
  return std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/zip_oracle.py' " + arguments;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

const Value kYes = Value::boolean(true), kNo = Value::boolean(false);
// An int answer and the last error after it.
using Answer = std::pair<int32_t, int32_t>;
Answer answered(int32_t code) { return {code, code}; }
Answer codesOf(const std::pair<Value, int32_t>& reply) { return {reply.first.intValue(), reply.second}; }

struct ZipArchivesOverTheWire : ha::test::FileCommandsOnExt4 {
  void prepare() override {
    ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
    std::ofstream(path("tree/a.txt")) << "alpha";
    ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0700), 0);
    std::ofstream(path("tree/sub/b")) << "beta";
    ASSERT_EQ(::symlink("../a.txt", path("tree/sub/l").c_str()), 0);
    ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
  }
  Answer archive(const std::string& item, const std::string& zip) {
    return codesOf(ask(1060, args({Value(path(item)), Value(path(zip)), kYes, kYes})));
  }
  Answer extract(const std::string& name, const std::string& zip, bool metadata, const std::string& into = "out") {
    return codesOf(ask(1061, args({Value(name), Value(path(zip)), Value(path(into)), Value::boolean(metadata)})));
  }
  ha::test::Fields fields(const std::string& command, const std::string& zip) {
    return ha::test::commandFields(oracle(command + " " + quoted(path(zip))));
  }
  void makeArchive(const std::string& zip, const std::string& specs) {
    ASSERT_EQ(std::system(oracle("make " + quoted(path(zip)) + " " + specs).c_str()), 0);
  }
};

TEST_F(ZipArchivesOverTheWire, AFolderGoesIntoAnArchiveWithItsTreeLinksAndRecords) {
  const auto before = lstatOf(path("tree"));
  ASSERT_EQ(archive("tree", "tree.zip"), answered(0));
  EXPECT_FALSE(present(path("tree")));

  const auto members = fields("members", "tree.zip");
  const std::map<std::string, std::string> expected{
      {"member:metadata.plist", "100644"}, {"member:tree/", "40755"},       {"member:tree/a.txt", "100644"},
      {"member:tree/sub/", "40700"},       {"member:tree/sub/b", "100644"}, {"member:tree/sub/l", "120777"}};
  EXPECT_EQ(members, expected);

  const auto r = fields("records", "tree.zip");
  EXPECT_EQ(r.at("status_len"), "96");
  EXPECT_EQ(r.at("catalog_len"), "144");
  EXPECT_EQ(r.at("st_ino"), std::to_string(uint32_t(before.st_ino)));
  EXPECT_EQ(r.at("st_mode"), std::to_string(before.st_mode));
  EXPECT_EQ(r.at("st_nlink"), std::to_string(before.st_nlink));
  EXPECT_EQ(r.at("st_uid"), std::to_string(before.st_uid));
  EXPECT_EQ(r.at("st_mtime"), std::to_string(before.st_mtim.tv_sec));
  EXPECT_EQ(r.at("st_mtime_ns"), std::to_string(before.st_mtim.tv_nsec));
  EXPECT_EQ(r.at("st_size"), std::to_string(before.st_size));
  EXPECT_EQ(r.at("cat_content_mod"), std::to_string(before.st_mtim.tv_sec));
  EXPECT_EQ(r.at("cat_mode"), std::to_string(before.st_mode));
  EXPECT_EQ(r.at("cat_uid"), std::to_string(before.st_uid));
  EXPECT_EQ(r.at("cat_gid"), std::to_string(before.st_gid));
  EXPECT_EQ(r.at("posix"), std::to_string(before.st_mode & 07777));
  // Only what describes this copy of the item is left out of the attributes.
  for (const char* key : {"NSFileType", "NSFileSize", "NSFileSystemFileNumber", "NSFileReferenceCount"})
    EXPECT_EQ(r.at("keys").find(key), std::string::npos) << key;
  EXPECT_NE(r.at("keys").find("NSFileModificationDate"), std::string::npos);
}

// 10603 with "4" NO keeps the resource fork alone of the item's attributes.
TEST_F(ZipArchivesOverTheWire, WithoutAttributesOnlyTheResourceForkIsKept) {
  ASSERT_EQ(ask(10841, args({Value("com.example.note"), Value(path("file")), bytes("noted")})).second, 0);
  ASSERT_EQ(ask(10841, args({Value("com.apple.ResourceFork"), Value(path("file")), bytes("fork data")})).second, 0);
  ASSERT_EQ(codesOf(ask(10603, args({Value(path("file")), Value(path("bare.zip")), kNo, kNo, kNo}))), answered(0));
  const auto r = fields("records", "bare.zip");
  EXPECT_EQ(r.at("xattrs"), "com.apple.ResourceFork");
  EXPECT_EQ(r.at("keys").find("VLFM_ACL"), std::string::npos);
}

// Everything ZIP cannot keep comes back with the metadata: attributes with the comment and
// the resource fork, the ACL text, the dates, Finder info and flags.
TEST_F(ZipArchivesOverTheWire, ExtractionWithMetadataRestoresWhatZipCannotKeep) {
  const std::string item = path("file");
  const ha::Bytes comment = {'b', 'p', 'l', 'i', 's', 't'};  // any value: the attribute travels as it is
  ASSERT_EQ(ask(10841, args({Value("com.apple.metadata:kMDItemFinderComment"), Value(item), Value(comment)})).second, 0);
  ASSERT_EQ(ask(10841, args({Value("com.apple.ResourceFork"), Value(item), bytes("fork data")})).second, 0);
  ASSERT_EQ(ask(1019, args({Value::dictionary({{"NSFileCreationDate", Value::date(600000000.0)},
                                                {"NSFileHFSTypeCode", Value(int32_t(0x54455854))},
                                                {"NSFilePosixPermissions", Value(int32_t(0640))}}),
                            Value(item)})),
            std::make_pair(kYes, 0));
  ASSERT_EQ(ask(1093, args({Value("!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:deny:delete\n"),
                            Value(item)})).second,
            0);
  ASSERT_EQ(ask(11621, args({Value(item), Value(int32_t(0x8000))})).second, 0);  // hidden
  const auto before = lstatOf(item);
  const auto attributes = rawAttributes(item);
  for (const char* name : {"user.com.apple.metadata:kMDItemFinderComment", "user.com.apple.ResourceFork",
                           "trusted.halvoagent.created", "trusted.halvoagent.flags", "trusted.halvoagent.acl"})
    ASSERT_TRUE(attributes.count(name)) << name;

  ASSERT_EQ(archive("file", "file.zip"), answered(0));
  EXPECT_EQ(fields("records", "file.zip").at("acl_ends_nul"), "True");
  ASSERT_EQ(extract("file", "file.zip", true), answered(0));
  const std::string restored = path("out/file");
  const auto after = lstatOf(restored);
  EXPECT_EQ(contentOf(restored), "content");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Finder info as the catalog gives it back (its invisible bit stands for the hidden flag,
  // and a backup date of "never" may come back stored as 1904): type and creator compared.
  auto restoredAttributes = rawAttributes(restored), originalAttributes = attributes;
  for (auto* m : {&restoredAttributes, &originalAttributes}) {
    m->erase("trusted.halvoagent.backup");
    (*m)["user.com.apple.FinderInfo"].resize(8);
  }
  EXPECT_EQ(restoredAttributes, originalAttributes);
  EXPECT_EQ(restoredAttributes["user.com.apple.FinderInfo"].substr(0, 4), "TEXT");
  EXPECT_FALSE(present(path("out/metadata.plist")));

  // Without metadata the archive's data alone comes out.
  ASSERT_EQ(extract("file", "file.zip", false, "."), answered(0));
  EXPECT_EQ(contentOf(item), "content");
  EXPECT_FALSE(rawAttributes(item).count("trusted.halvoagent.acl"));
}

TEST_F(ZipArchivesOverTheWire, ItemsNamedLikeOptionsArchiveAndExtract) {
  for (const std::string name : {"-r", "-x y"}) {
    SCOPED_TRACE(name);
    std::ofstream(path(name)) << "named " << name;
    ASSERT_EQ(archive(name, "dash"), answered(0));  // zip's name: "dash.zip"
    EXPECT_FALSE(present(path(name)));
    ASSERT_EQ(extract(name, "dash.zip", true), answered(0));
    EXPECT_EQ(contentOf(path("out/" + name)), "named " + name);
    fs::remove(path("dash.zip"));
  }
}

TEST_F(ZipArchivesOverTheWire, AnExistingArchiveAnswers48AndStaysAsItWas) {
  std::ofstream(path("taken.zip")) << "not mine";
  std::ofstream(path("taken2.zip")) << "zip's own name";
  EXPECT_EQ(archive("file", "taken.zip"), answered(ha::kDuplicateNameErr));
  EXPECT_EQ(archive("file", "taken2"), answered(ha::kDuplicateNameErr));
  EXPECT_EQ(contentOf(path("taken.zip")), "not mine");
  EXPECT_EQ(contentOf(path("taken2.zip")), "zip's own name");
  EXPECT_EQ(contentOf(path("file")), "content");
}

// An archive the move would take away with the item: inside it, inside it through a link
// or "..", or the item itself. Refused with -50 before anything is written; the item stays.
TEST_F(ZipArchivesOverTheWire, AnArchiveInsideTheItemIsRefusedAndTheItemStays) {
  ASSERT_EQ(::symlink("tree/sub", path("into-tree").c_str()), 0);
  std::ofstream(path("self.zip")) << "an item named like its archive";
  const auto tree = ha::test::treeState(path("tree"));
  for (const char* zip : {"tree/inside.zip", "tree/sub/deeper", "into-tree/through-link.zip",
                          "tree/sub/../../tree/dotted.zip"}) {
    SCOPED_TRACE(zip);
    EXPECT_EQ(archive("tree", zip), answered(ha::kParamErr));
    EXPECT_EQ(ha::test::treeState(path("tree")), tree);
  }
  EXPECT_EQ(archive("self.zip", "self.zip"), answered(ha::kParamErr));
  EXPECT_EQ(contentOf(path("self.zip")), "an item named like its archive");
}

// zip cannot write the archive: no archive (nor a hidden one) is left, the item stays.
TEST_F(ZipArchivesOverTheWire, ArchivingOntoAFullVolumeKeepsTheItem) {
  // An incompressible item, and the rest of the volume filled.
  const std::string random = "head -c " + std::to_string(8 << 20) + " /dev/urandom > " + path("big");
  ASSERT_EQ(std::system(random.c_str()), 0);
  std::system(("cat /dev/urandom > " + path("filler") + " 2>/dev/null").c_str());
  const auto size = fs::file_size(path("big"));
  const auto answer = archive("big", "big.zip");
  EXPECT_NE(answer.second, 0);
  EXPECT_EQ(answer.first, answer.second);
  EXPECT_FALSE(present(path("big.zip")));
  EXPECT_EQ(fs::file_size(path("big")), size);
  for (const auto& e : fs::directory_iterator(volume->mountPoint()))
    EXPECT_EQ(e.path().filename().string().find(".HS"), std::string::npos) << e.path();
}

TEST_F(ZipArchivesOverTheWire, AFailedExtractionLeavesTheOldTargetAsItWas) {
  std::ofstream(path("out/keep")) << "old";
  makeArchive("plain.zip", "file:keep=new");
  // No metadata member: -43, and nothing of the archive stays at the target.
  EXPECT_EQ(extract("keep", "plain.zip", true), answered(ha::kFileNotFoundErr));
  EXPECT_EQ(contentOf(path("out/keep")), "old");
  EXPECT_EQ(extract("fresh", "plain.zip", true), answered(ha::kFileNotFoundErr));
  EXPECT_FALSE(present(path("out/fresh")));
  // Without metadata it succeeds and replaces the target.
  EXPECT_EQ(extract("keep", "plain.zip", false), answered(0));
  EXPECT_EQ(contentOf(path("out/keep")), "new");
  EXPECT_EQ(fs::directory_iterator(path("out"))->path().filename(), "keep");  // nothing left aside
}

// Archives whose members would land outside the destination or beneath a link: -50, and
// nothing is written anywhere.
TEST_F(ZipArchivesOverTheWire, MembersOutsideTheFolderOrBeneathALinkRefuseTheArchive) {
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  for (const char* planted : {"out/planted", "planted"})  // in both folders extracted into
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path(planted).c_str()), 0);
  const struct {
    const char* what;
    std::string specs;
  } cases[] = {
      {"a parent component", "file:ok=1 file:../escaped=x"},
      {"an absolute name", "file:ok=1 " + quoted("file:" + path("elsewhere/abs") + "=x")},
      {"a member beneath a link member", quoted("link:ln=" + path("elsewhere")) + " file:ln/through=x"},
      {"a member beneath a link in the folder", "file:ok=1 file:planted/through=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeArchive("evil.zip", c.specs));
    EXPECT_EQ(extract("ok", "evil.zip", false), answered(ha::kParamErr));
    const Value inArchiveFolder =
        Value::dictionary({{"0", Value("ok")}, {"1", Value(path("evil.zip"))}, {"3", kNo}});
    EXPECT_EQ(codesOf(ask(1061, inArchiveFolder)), answered(ha::kParamErr));
    fs::remove(path("evil.zip"));
  }
  EXPECT_FALSE(present(path("escaped")));
  EXPECT_FALSE(present(path("out/ok")));
  EXPECT_FALSE(present(path("out/ln")));
  EXPECT_FALSE(present(path("ok")));
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

// The threaded forms answer a negative ID on a quick success, the positive one on failure.
TEST_F(ZipArchivesOverTheWire, ThreadedFormsAnswerTheCommandID) {
  auto [moved, movedCode] = ask(10601, args({Value(path("tree")), Value(path("t.zip")), kNo, kNo}));
  ASSERT_TRUE(moved.isNumber()) << moved.describe();
  EXPECT_LT(moved.longLongValue(), 0);
  EXPECT_EQ(movedCode, 0);
  EXPECT_FALSE(present(path("tree")));
  EXPECT_EQ(fields("records", "t.zip").at("xattrs"), "");  // attributes kept, but there are none

  auto [extracted, extractedCode] = ask(10611, args({Value("tree"), Value(path("t.zip")), Value(path("out")), kYes}));
  EXPECT_LT(extracted.longLongValue(), 0);
  EXPECT_EQ(extractedCode, 0);
  EXPECT_EQ(contentOf(path("out/tree/sub/b")), "beta");
  EXPECT_EQ(fs::read_symlink(path("out/tree/sub/l")), "../a.txt");

  auto [failed, failedCode] = ask(10602, args({Value(path("file")), Value(path("t.zip")), kNo, kNo, kNo}));
  ASSERT_GT(failed.longLongValue(), 0);
  EXPECT_EQ(ask(1000, failed).first.intValue(), ha::kDuplicateNameErr);
  ask(1002, failed);
}

}  // namespace
