// labels: integration
// The alias and bookmark commands over TCP against the agent binary on a loop-mounted ext4
// volume: the agent's own alias and bookmark objects across a rename and an agent restart,
// alias files it writes (read back by a Python reader written apart from the agent), alias
// files made on a Mac (hand-built bookmark and resource-fork fixtures), the cloud-documents
// mark, and the forms by reference.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "support/hex_fixture.h"
#include "support/test_paths.h"

namespace {

using ha::Bytes;
using ha::Value;
namespace fs = std::filesystem;

struct AliasCommands : ha::test::FileCommandsOnExt4 {
  static Value yes(bool b) { return Value::boolean(b); }
  Value reference(const std::string& name) {
    auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
    EXPECT_TRUE(ref) << name;
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  // A result set as text: "0=<value> 1=<value>", "-" for an absent slot.
  static std::string slots(const Value& set) {
    std::string out;
    for (const char* key : {"0", "1"}) {
      const Value* v = set.find(key);
      out += std::string(*key == '0' ? "" : " ") + key + "=";
      if (!v)
        out += "-";
      else if (v->isString())
        out += v->stringValue();
      else
        out += std::to_string(v->longLongValue());
    }
    return out;
  }
  ha::test::Fields oracle(const std::string& file) {
    std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/alias_file_oracle.py' '" + file + "'";
    int status = -1;
    auto fields = ha::test::commandFields(cmd, &status);
    EXPECT_EQ(status, 0) << "the reader refused " << file;
    return fields;
  }
  void setAttribute(const std::string& name, const char* attribute, const Bytes& value) {
    ASSERT_EQ(::setxattr(path(name).c_str(), attribute, value.data(), value.size(), 0), 0) << name << " " << attribute;
  }
  // A file holding `data`, marked as an alias file in its Finder flags, as a Mac leaves one.
  void macAliasFile(const std::string& name, const Bytes& data) {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    Bytes info(32, 0);
    std::copy_n("alisMACS", 8, info.begin());
    info[8] = 0x80;
    setAttribute(name, "user.com.apple.FinderInfo", info);
  }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AliasCommands, AliasObjectsFindTheirItemAfterARenameAndAnAgentRestart) {
  auto [fileAlias, made] = ask(1097, Value(path("file")));
  ASSERT_TRUE(fileAlias.isData());
  EXPECT_EQ(made, 0);
  auto folderAlias = ask(1097, Value(path("folder"))).first;
  auto rootAlias = ask(1097, Value("/")).first;
  EXPECT_EQ(ask(1099, folderAlias), std::make_pair(Value(path("folder")), 0));  // no final "/"
  EXPECT_EQ(ask(1099, rootAlias), std::make_pair(Value("/"), 0));

  fs::rename(path("file"), path("renamed"));
  EXPECT_EQ(ask(1099, fileAlias), std::make_pair(Value(path("renamed")), 0));
  EXPECT_EQ(ask(1100, args({fileAlias, yes(true)})), std::make_pair(Value(path("renamed")), 0));
  auto [dictionary, code] = ask(1098, Value::dictionary({{"aObj", fileAlias}, {"pasvFlag", yes(false)}}));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(dictionary.find("rPath"));
  EXPECT_EQ(dictionary.find("rPath")->stringValue(), path("renamed"));

  ::unlink(agent.root.portFile().c_str());
  agent.process.reset();
  ASSERT_TRUE(agent.start()) << agent.log();
  ha::test::ProtocolClient again;
  ASSERT_TRUE(ha::test::logIn(again, agent.port()));
  EXPECT_EQ(ha::test::askAgent(again, 1099, fileAlias), std::make_pair(Value(path("renamed")), 0));

  fs::remove(path("renamed"));
  const ha::test::CommandCase failures[] = {
      {"a target that is gone", 1099, fileAlias, {Value(), ha::kFileNotFoundErr}},
      {"data that is no alias", 1099, Value(Bytes(200, 7)), {Value(), ha::kParamErr}},
      {"no data", 1099, Value(), {Value(), ha::kParamErr}},
      {"an alias of a missing item", 1097, Value(path("missing")), {Value(), ha::kFileNotFoundErr}},
      {"an alias of a relative path", 1097, Value("folder"), {Value(), ha::kParamErr}},
  };
  for (const auto& c : failures)
    EXPECT_EQ(ha::test::askAgent(again, c.code, c.arguments), c.answer) << c.what;
}

TEST_F(AliasCommands, BookmarkObjectsResolveAndKeepTheirCocoaCodes) {
  auto [bookmark, made] = ask(10971, Value(path("file")));
  ASSERT_TRUE(bookmark.isData());
  EXPECT_EQ(made, 0);
  EXPECT_EQ(ask(10991, bookmark), std::make_pair(Value(path("file")), 0));
  EXPECT_EQ(ask(11001, args({bookmark, yes(false)})), std::make_pair(Value(path("file")), 0));
  auto dictionary = ask(10981, Value::dictionary({{"bObj", bookmark}})).first;
  ASSERT_TRUE(dictionary.find("rPath"));
  EXPECT_EQ(dictionary.find("rPath")->stringValue(), path("file"));
  // An alias object is no bookmark, and a bookmark made on a Mac is read for its path.
  auto alias = ask(1097, Value(path("file"))).first;
  fs::remove(path("file"));
  const ha::test::CommandCase cases[] = {
      {"a target that is gone", 10991, bookmark, {Value(), 4}},
      {"a bookmark of a missing item", 10971, Value(path("file")), {Value(), 260}},
      {"no path", 10971, Value(), {Value(), 2}},
      {"bytes that are no bookmark", 10991, Value(Bytes(64, 1)), {Value(), 259}},
      {"an alias object", 10991, alias, {Value(), 259}},
      {"a bookmark from a Mac", 10991, Value(ha::test::hexFixture("aliases/bookmark-data.hex")), {Value("/usr"), 0}},
  };
  expectAnswers(cases);
  EXPECT_FALSE(ask(10981, Value::dictionary({{"bObj", bookmark}})).first.find("rPath"));
}

TEST_F(AliasCommands, AliasFilesWrittenHereAreReadApartAndResolvedPassively) {
  EXPECT_EQ(ask(1096, args({Value(path("to-file")), Value(path("file"))})), std::make_pair(yes(true), 0));
  auto fields = oracle(path("to-file"));
  EXPECT_EQ(fields["path"], path("file"));
  EXPECT_EQ(fields["folder"], "0");
  EXPECT_EQ(fields["volume"], volume->mountPoint().string());
  EXPECT_EQ(fields["options"], "0x600");
  EXPECT_EQ(fields["type"], "alis");
  EXPECT_EQ(fields["creator"], "MACS");
  EXPECT_EQ(fields["alias"], "1");

  EXPECT_EQ(ask(1096, args({Value(path("to-folder")), Value(path("folder") + "/")})), std::make_pair(yes(true), 0));
  fields = oracle(path("to-folder"));
  EXPECT_EQ(fields["path"], path("folder"));
  EXPECT_EQ(fields["folder"], "1");
  EXPECT_EQ(fields["type"], "fdrp");

  auto [toFile, fileCode] = ask(1105, Value(path("to-file")));
  EXPECT_EQ(slots(toFile), "0=" + path("file") + " 1=0");
  EXPECT_EQ(fileCode, 0);
  auto [toFolder, folderCode] = ask(1105, Value(path("to-folder")));
  EXPECT_EQ(slots(toFolder), "0=" + path("folder") + "/ 1=1");
  EXPECT_EQ(folderCode, 0);
  EXPECT_EQ(ask(1104, Value(path("to-folder"))), std::make_pair(Value(path("folder") + "/"), 0));

  // By reference: the chain's end comes back as a code and the folder flag only.
  EXPECT_EQ(slots(ask(1107, args({reference("to-folder"), Value(Bytes(80, 0))})).first), "0=0 1=1");
  EXPECT_EQ(ask(1106, args({reference("to-file"), Value(Bytes(80, 0))})).second, 0);

  // A rewrite keeps the alias file's owner, group and permissions.
  ASSERT_EQ(::chown(path("to-file").c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(path("to-file").c_str(), 0600), 0);
  EXPECT_EQ(ask(1096, args({Value(path("to-file")), Value(path("folder"))})), std::make_pair(yes(true), 0));
  struct stat st {};
  ASSERT_EQ(::stat(path("to-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(oracle(path("to-file"))["type"], "fdrp");
}

TEST_F(AliasCommands, ARewriteToAMissingTargetMakesNothingForIt) {
  EXPECT_EQ(ask(1096, args({Value(path("to-gone")), Value(path("gone/deeper/folder/"))})), std::make_pair(yes(true), 0));
  EXPECT_FALSE(fs::exists(path("gone")));
  auto fields = oracle(path("to-gone"));
  EXPECT_EQ(fields["path"], path("gone/deeper/folder"));
  EXPECT_EQ(fields["folder"], "1");
  EXPECT_EQ(fields["volume"], volume->mountPoint().string());
  // Passive resolution of a target that is not there gives the alias file itself.
  auto [set, code] = ask(1105, Value(path("to-gone")));
  EXPECT_EQ(slots(set), "0=" + path("to-gone") + " 1=0");
  EXPECT_EQ(code, ha::kFileNotFoundErr);
  // No alias path: nothing is written anywhere.
  EXPECT_EQ(ask(1096, Value::dictionary({{"1", Value(path("file"))}})), std::make_pair(yes(false), ha::kParamErr));
}

TEST_F(AliasCommands, TheCloudDocumentsMarkBlocksResolutionAndRewriting) {
  ASSERT_EQ(ask(1096, args({Value(path("cloud")), Value(path("file"))})).second, 0);
  setAttribute("cloud", "user.com.apple.clouddocs.security", Bytes{'x'});
  const std::string before = contents(path("cloud"));
  auto [set, code] = ask(1105, Value(path("cloud")));
  EXPECT_EQ(slots(set), "0=- 1=0");  // the flag comes back without a path
  EXPECT_EQ(code, 13);
  EXPECT_EQ(ask(1104, Value(path("cloud"))), std::make_pair(Value(), 13));
  EXPECT_EQ(ask(1096, args({Value(path("cloud")), Value(path("folder"))})), std::make_pair(yes(false), 13));
  EXPECT_EQ(contents(path("cloud")), before);
  // An empty mark is no mark.
  setAttribute("cloud", "user.com.apple.clouddocs.security", Bytes{});
  EXPECT_EQ(ask(1104, Value(path("cloud"))), std::make_pair(Value(path("file")), 0));
}

TEST_F(AliasCommands, PlainItemsAndTheActiveForm) {
  auto [plain, plainCode] = ask(1104, Value(path("file")));
  EXPECT_EQ(plain, Value(path("file")));  // no alias file: its own path, with the failure
  EXPECT_NE(plainCode, 0);
  EXPECT_EQ(ask(1104, Value()), std::make_pair(Value(), ha::kParamErr));
  EXPECT_EQ(ask(1102, Value("any/path")), std::make_pair(Value("any/path"), 0));
  EXPECT_EQ(slots(ask(1103, Value("any/path")).first), "0=any/path 1=0");
  auto dictionary = ask(1101, Value::dictionary({{"aPath", Value(path("folder"))}})).first;
  EXPECT_EQ(dictionary, Value::dictionary({{"aPath", Value(path("folder"))},
                                           {"rPath", Value(path("folder"))},
                                           {"dirFlag", yes(false)}}));

  const Value untouched(Bytes(80, 0));
  EXPECT_EQ(slots(ask(1107, args({reference("file"), untouched})).first), "0=0 1=0");
  EXPECT_EQ(slots(ask(1107, args({reference("folder"), untouched})).first), "0=0 1=1");
  EXPECT_EQ(slots(ask(1107, args({untouched, untouched})).first), "0=-50 1=0");
  EXPECT_EQ(ask(1108, reference("file")).first.longLongValue(), 0);
  EXPECT_EQ(ask(13208, Value(path("file"))).first.longLongValue(), 0);
  EXPECT_EQ(ask(13208, Value(path("missing"))).first.longLongValue(), ha::kFileNotFoundErr);
  EXPECT_EQ(ask(1108, untouched).first.longLongValue(), ha::kParamErr);
}

TEST_F(AliasCommands, ByReferenceChainsOfAliasesAndLinksAreFollowedToTheirEnd) {
  ASSERT_EQ(::symlink("folder", path("to-folder-link").c_str()), 0);
  ASSERT_EQ(ask(1096, args({Value(path("first")), Value(path("to-folder-link"))})).second, 0);
  ASSERT_EQ(ask(1096, args({Value(path("second")), Value(path("first"))})).second, 0);
  const Value untouched(Bytes(80, 0));
  // alias -> alias -> link -> folder
  EXPECT_EQ(slots(ask(1107, args({reference("second"), untouched})).first), "0=0 1=1");
  // By path only one step is taken, and a link to a folder is no folder.
  EXPECT_EQ(slots(ask(1105, Value(path("first"))).first), "0=" + path("to-folder-link") + " 1=0");
  fs::remove(path("folder"));
  EXPECT_EQ(slots(ask(1107, args({reference("second"), untouched})).first), "0=-43 1=0");
}

TEST_F(AliasCommands, AliasFilesFromAMacResolveByPathOrByTheirLevels) {
  // A classic alias file: its record names /Volumes/Gone/docs/target.txt, one folder up
  // from the alias file and two down to the target.
  fs::create_directories(path("docs"));
  std::ofstream(path("docs/target.txt")) << "t";
  macAliasFile("old-alias", {});
  setAttribute("old-alias", "user.com.apple.ResourceFork", ha::test::hexFixture("aliases/classic-alias-fork.hex"));
  auto [old, oldCode] = ask(1105, Value(path("old-alias")));
  EXPECT_EQ(slots(old), "0=" + path("docs/target.txt") + " 1=0");
  EXPECT_EQ(oldCode, 0);
  EXPECT_EQ(ask(1108, reference("old-alias")).first.longLongValue(), 0);
  const Bytes recordBefore = ha::test::hexFixture("aliases/classic-alias-fork.hex");

  // A bookmark file naming the folder /usr.
  macAliasFile("mac-alias", ha::test::hexFixture("aliases/bookmark-file.hex"));
  EXPECT_EQ(slots(ask(1105, Value(path("mac-alias"))).first), "0=/usr/ 1=1");
  EXPECT_EQ(slots(ask(1107, args({reference("mac-alias"), Value(Bytes(80, 0))})).first), "0=0 1=1");

  fs::remove(path("docs/target.txt"));
  EXPECT_EQ(ask(13208, Value(path("old-alias"))).first.longLongValue(), ha::kFileNotFoundErr);
  EXPECT_EQ(ask(1104, Value(path("old-alias"))), std::make_pair(Value(path("old-alias")), ha::kFileNotFoundErr));
  // The record made on the Mac is left as it was.
  Bytes fork(recordBefore.size());
  ASSERT_EQ(::getxattr(path("old-alias").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size()),
            ssize_t(fork.size()));
  EXPECT_EQ(fork, recordBefore);
  setAttribute("old-alias", "user.com.apple.ResourceFork", Bytes(40, 0xEE));
  EXPECT_EQ(ask(13208, Value(path("old-alias"))).first.longLongValue(), -199);
  // No resource fork at all: nothing to repair.
  EXPECT_EQ(ask(13208, Value(path("mac-alias"))).first.longLongValue(), 0);
}

}  // namespace
