// labels: integration
// Preparing synchronisation targets over TCP against the agent binary on loop-mounted
// volumes, as root and as an ordinary user: flags, modes and POSIX ACLs read back with
// lsattr, stat and getfacl; folder chains; and hidden temporary names, created with
// Python's os where a volume counts name lengths its own way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/errors.h"
#include "file_command_calls.h"
#include "ordinary_user_agent.h"
#include "support/command_output.h"
#include "support/temp_root.h"

namespace {

using ha::Value;
using ha::test::commandOutput;
using ha::test::kOrdinaryUser;

constexpr int32_t kSystemImmutable = 0x20000;

Value yes(bool b) { return Value::boolean(b); }

// A reply as text: each slot of a result set (or the single value) as YES/NO, a number or
// a string, then "code N". A property list keeps a number's value, not its C type.
std::string slotText(const Value& v) {
  if (v.isBoolean()) return v.boolValue() ? "YES" : "NO";
  if (v.isString()) return v.stringValue();
  if (v.isNumber()) return std::to_string(v.longLongValue());
  return v.isNull() ? "absent" : v.describe();
}
std::string replyText(const std::pair<Value, int32_t>& reply) {
  std::string text;
  if (reply.first.isDictionary()) {
    for (const char* key : {"0", "1", "2"})
      if (const Value* slot = reply.first.find(key)) text += slotText(*slot) + " ";
  } else {
    text = slotText(reply.first) + " ";
  }
  return text + "code " + std::to_string(reply.second);
}

// One command and the text of the reply it must get.
struct Expected {
  const char* what;
  uint32_t code;
  Value arguments;
  std::string reply;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }
// The attribute letters lsattr shows for the item itself.
std::string lsattr(const std::string& path) {
  const std::string line = commandOutput("lsattr -d " + quoted(path));
  return line.substr(0, line.find(' '));
}
// The permission bits as stat -c %a prints them ("555").
std::string modeOf(const std::string& path) {
  std::string text = commandOutput("stat -c %a " + quoted(path));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A folder of the volume, made by root with this mode and owner.
struct Folder {
  const char* name;
  mode_t mode;
  uid_t owner;
};

struct SyncPreparationOnExt4 : ha::test::FileCommandsOnExt4 {
  bool asUser = false;
  std::vector<Folder> folders;

  std::string replyTo(uint32_t code, Value arguments) { return replyText(ask(code, std::move(arguments))); }
  void expectReplies(std::initializer_list<Expected> rows) {
    for (const auto& r : rows) EXPECT_EQ(replyTo(r.code, r.arguments), r.reply) << r.what;
  }

  void prepare() override {
    for (const auto& f : folders) {
      ASSERT_EQ(::mkdir(path(f.name).c_str(), 0700), 0) << f.name;
      ASSERT_EQ(::chmod(path(f.name).c_str(), f.mode), 0);
      ASSERT_EQ(::chown(path(f.name).c_str(), f.owner, f.owner), 0);
    }
    if (!asUser) return;
    // The user must reach the volume through the test's private folder.
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0755), 0);
    ha::test::runAsOrdinaryUser(agent);
  }
};

// ---- As root: every flag is lifted; modes never need to be, as root may write anywhere.

struct SyncPreparationAsRoot : SyncPreparationOnExt4 {
  void SetUp() override {
    folders = {{"frozen", 0555, 0}, {"open", 0755, 0}};
    SyncPreparationOnExt4::SetUp();
  }
  void prepare() override {
    SyncPreparationOnExt4::prepare();
    run("chattr +i " + quoted(path("frozen")));
    std::filesystem::create_directories(ha::SystemPaths::get(ha::SystemPath::VolumesRoot));
  }
};

TEST_F(SyncPreparationAsRoot, AnImmutableFolderIsFreedAndTheFlagLayerPutsItBack) {
  ASSERT_NE(lsattr(path("frozen")).find('i'), std::string::npos);
  EXPECT_EQ(replyTo(1076, args({Value(path("frozen")), yes(false)})), "YES 131072 -1 code 0");  // 0x20000
  EXPECT_EQ(lsattr(path("frozen")).find('i'), std::string::npos) << lsattr(path("frozen"));
  EXPECT_EQ(modeOf(path("frozen")), "555");  // root may write there already

  EXPECT_EQ(replyTo(11621, args({Value(path("frozen")), Value(kSystemImmutable)})), "0 code 0");
  EXPECT_NE(lsattr(path("frozen")).find('i'), std::string::npos) << lsattr(path("frozen"));
  run("chattr -i " + quoted(path("frozen")));
}

TEST_F(SyncPreparationAsRoot, FolderChainsAreMadeWithTheSessionsOwnersButNotInTheVolumesRoot) {
  ASSERT_EQ(ask(1012, Value(int32_t(4242))).second, 0);
  ASSERT_EQ(ask(1014, Value(int32_t(4343))).second, 0);
  const std::string volumes = ha::SystemPaths::get(ha::SystemPath::VolumesRoot);
  expectReplies({
      {"a missing chain, made", 1076, args({Value(path("a/b/c")), yes(true)}), "YES 0 -1 code 0"},
      {"two levels below the volumes root", 1075, Value(volumes + "/disk/folder"), "NO code 0"},
      {"a file", 1075, Value(path("file")), "NO code 0"},
      {"a folder that is there", 1075, Value(path("open")), "YES code 0"},
  });
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << made;
    EXPECT_EQ(st.st_uid, 4242u) << made;
    EXPECT_EQ(st.st_gid, 4343u) << made;
  }
  EXPECT_FALSE(std::filesystem::exists(volumes + "/disk"));
}

TEST_F(SyncPreparationAsRoot, TemporaryNamesPassOverEveryTakenNameAndADanglingLink) {
  std::ofstream(path("Report #1.txt")) << "r";
  std::ofstream(path("x")) << "x";
  ASSERT_EQ(::symlink("nowhere", path(".HS000.x").c_str()), 0);
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  std::ofstream(path(forty)) << "f";

  const auto chosen = [this](const std::string& name) { return "YES " + path(name) + " code 0"; };
  EXPECT_EQ(replyTo(1077, args({Value(path("Report #1.txt")), yes(false)})), chosen(".HS000.Report__1.txt"));
  std::ofstream(path(".HS000.Report__1.txt")) << "taken";
  expectReplies({
      {"once the first is taken", 1077, args({Value(path("Report #1.txt")), yes(false)}),
       chosen(".HS001.Report__1.txt")},
      {"past a dangling link", 1077, args({Value(path("x")), yes(false)}), chosen(".HS001.x")},
      {"a long name, trimmed", 1077, args({Value(path(forty)), yes(false)}), chosen(".HS000." + forty.substr(7))},
      {"a missing item", 1077, args({Value(path("missing")), yes(false)}), "NO " + path("missing") + " code 2"},
      {"a missing item, forced", 1077, args({Value(path("missing")), yes(true)}), chosen(".HS000.missing")},
      {"from counter 26", 10771, args({Value(path("x")), yes(false), Value(int32_t(26))}), chosen(".HS01A.x")},
  });
  EXPECT_EQ(std::filesystem::read_symlink(path(".HS000.x")), "nowhere");  // never written through
}

// Names of 255 bytes, the most ext4 and tmpfs take, of characters that weigh one or two
// UTF-16 units: their temporary names are no longer in bytes, so they can be made beside
// them.
struct TemporaryNamesOfLongestNames : SyncPreparationOnExt4 {
  std::optional<ha::test::LoopVolume> tmpfs;
  void prepare() override {
    tmpfs.emplace("tmpfs");
    ASSERT_TRUE(tmpfs->ready());
  }
};

// Creates the file exclusively with Python's os; whether it could.
bool pythonCreates(const std::string& path) {
  const std::string cmd = std::string(HA_PYTHON) +
                          " -c 'import os,sys; os.close(os.open(sys.argv[1], os.O_CREAT|os.O_EXCL|os.O_WRONLY))' " +
                          quoted(path) + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(TemporaryNamesOfLongestNames, TheirTemporaryNamesFitBesideThem) {
  const std::string euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, temporary;
  };
  // 85 characters of one unit: seven go. 3 + 63 * 2 units: "abc" and two pairs go.
  const Case cases[] = {{repeated(euro, 85), ".HS000." + repeated(euro, 78)},
                        {"abc" + repeated(grin, 63), ".HS000." + repeated(grin, 61)}};
  for (const std::string& folder : {volume->mountPoint().string(), tmpfs->mountPoint().string()}) {
    for (const auto& c : cases) {
      ASSERT_EQ(c.name.size(), 255u);
      ASSERT_TRUE(pythonCreates(folder + "/" + c.name)) << folder;
      ASSERT_FALSE(pythonCreates(folder + "/x" + c.name)) << "the volume's limit";
      EXPECT_EQ(replyTo(1077, args({Value(folder + "/" + c.name), yes(false)})),
                "YES " + folder + "/" + c.temporary + " code 0");
      EXPECT_TRUE(pythonCreates(folder + "/" + c.temporary)) << c.temporary;
    }
  }
}

// ---- As an ordinary user: only its own flags and folders.

struct SyncPreparationAsUser : SyncPreparationOnExt4 {
  void SetUp() override {
    asUser = true;
    folders = {{"own", 0555, kOrdinaryUser},
               {"open", 0755, kOrdinaryUser},
               {"acl", 0555, kOrdinaryUser},
               {"nodump", 0755, kOrdinaryUser},
               {"frozen", 0555, kOrdinaryUser}};
    SyncPreparationOnExt4::SetUp();
  }
  void prepare() override {
    SyncPreparationOnExt4::prepare();
    run("setfacl -m u:1234:rwx " + quoted(path("acl")));
    run("chmod 555 " + quoted(path("acl")));  // setfacl widened the group class to the mask
    run("chattr +d " + quoted(path("nodump")));
    run("chattr +i " + quoted(path("frozen")));
    std::ofstream(path("own/item")) << "i";
    std::ofstream(path("open/item")) << "i";
  }
  void TearDown() override { std::system(("chattr -i " + quoted(path("frozen")) + " 2>/dev/null").c_str()); }
};

TEST_F(SyncPreparationAsUser, OnlyTheUsersOwnProtectionsAreLifted) {
  EXPECT_EQ(replyTo(1010, Value()), "NO code 0");
  const std::string aclBefore = commandOutput("getfacl -cp " + quoted(path("acl")));
  ASSERT_NE(aclBefore.find("user:1234:rwx"), std::string::npos) << aclBefore;
  expectReplies({
      {"its own locked folder", 1076, args({Value(path("own")), yes(false)}), "YES 0 365 code 0"},  // 0555
      {"a writable folder", 1076, args({Value(path("open")), yes(false)}), "YES 0 -1 code 0"},
      {"a locked folder with a POSIX ACL", 1076, args({Value(path("acl")), yes(false)}), "YES 0 365 code 0"},
      {"its own no-dump flag", 1076, args({Value(path("nodump")), yes(false)}), "YES 1 -1 code 0"},
      // The system's immutable flag is not the user's: it stays, so the mode cannot change.
      {"an immutable folder", 1076, args({Value(path("frozen")), yes(false)}), "YES 0 365 code 1"},
  });
  EXPECT_EQ(modeOf(path("own")), "777");
  EXPECT_EQ(modeOf(path("open")), "755");
  EXPECT_EQ(modeOf(path("acl")), "777");
  EXPECT_EQ(modeOf(path("frozen")), "555");
  EXPECT_EQ(lsattr(path("nodump")).find('d'), std::string::npos) << lsattr(path("nodump"));
  EXPECT_NE(lsattr(path("frozen")).find('i'), std::string::npos) << lsattr(path("frozen"));
  // The POSIX ACL is left in place (its named entry stands), and once the client sets the
  // former mode again it reads exactly as before.
  const std::string aclAfter = commandOutput("getfacl -cp " + quoted(path("acl")));
  EXPECT_NE(aclAfter.find("user:1234:rwx"), std::string::npos) << aclAfter;
  EXPECT_EQ(replyTo(1161, args({Value(path("acl")), Value(int32_t(0555))})), "0 code 0");
  EXPECT_EQ(commandOutput("getfacl -cp " + quoted(path("acl"))), aclBefore);
}

TEST_F(SyncPreparationAsUser, ASourcesParentIsMadeWritableOnlyWhenItIsNot) {
  expectReplies({
      {"an item in its own locked folder", 1078, Value(path("own/item")), "YES 365 code 0"},
      {"an item in a writable folder", 1078, Value(path("open/item")), "YES -1 code 0"},
      {"an item in a missing folder", 1078, Value(path("none/item")), "NO -1 code 2"},
  });
  EXPECT_EQ(modeOf(path("own")), "777");
  EXPECT_EQ(modeOf(path("open")), "755");
}

}  // namespace
