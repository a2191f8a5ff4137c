// labels: integration
// Listings, creation of folders, files and links, and path representation over TCP against
// the agent binary on a loop-mounted ext4 volume; and the existence and access tests as the
// client sees them from an agent run as root and from one run as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "ordinary_user_agent.h"
#include "support/temp_root.h"

namespace {

using ha::Value;
using ha::test::kOrdinaryUser;

Value yes(bool b) { return Value::boolean(b); }
// Builds an array value in the order given. Comparing with it is order-sensitive, unlike a
// comparison through namesIn.
Value names(std::initializer_list<const char*> list) {
  Value::Array a;
  for (const char* n : list) a.emplace_back(n);
  return Value::array(std::move(a));
}
// Takes both listing shapes: 1034 and 1037 answer plain strings, 1035 and 1036 answer records
// whose NSFileName is read. Each element must be one or the other, as the result of find is
// dereferenced directly. The set drops order, so the tests don't depend on the order in which ext4
// returns entries.
std::set<std::string> namesIn(const Value& array) {
  std::set<std::string> out;
  for (const auto& v : array.arrayValue()) out.insert(v.isString() ? v.stringValue() : v.find("NSFileName")->stringValue());
  return out;
}

// Finder info whose Finder flags say invisible.
ha::Bytes invisibleFinderInfo() {
  // Finder info is 32 bytes with the big-endian flags word at offset 8, after the type and the
  // creator. 0x40 in its high byte makes 0x4000, the invisible flag.
  ha::Bytes info(32, 0);
  info[8] = 0x40;
  return info;
}

struct ListingsOverTheWire : ha::test::FileCommandsOnExt4 {
  // In UTF-8, 0xe9 opens a three-byte sequence. With nothing after it the name is invalid, yet
  // ext4 stores it like any other.
  const std::string latin1 = "caf\xe9";  // not UTF-8
  void prepare() override {
    ASSERT_EQ(::mkdir(path("shown").c_str(), 0755), 0);
    // Three of these are hidden in different ways: by a leading dot, by Finder info (set below)
    // and by a file flag. The last is set in the test itself through 11621, so until then
    // "flag-hidden" is an ordinary file.
    for (auto name : {"shown/plain", "shown/.dot", "shown/finder-invisible", "shown/flag-hidden"})
      std::ofstream(path(name)) << "x";
    const auto info = invisibleFinderInfo();
    ASSERT_EQ(::setxattr(path("shown/finder-invisible").c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
    ASSERT_EQ(::mkdir(path("shown/sub").c_str(), 0755), 0);
    // Two siblings, one with an unreadable name, so a listing of "sub" shows that the bad name is
    // skipped without losing the good one.
    std::ofstream(path("shown/sub/" + latin1)) << "x";
    std::ofstream(path("shown/sub/ok")) << "x";
  }
};

TEST_F(ListingsOverTheWire, HiddenItemsShowOnlyWhenAskedAndNamesNotUtf8NeverReachTheClient) {
  // The hidden file flag, as the client sets it.
  ASSERT_EQ(ask(11621, args({Value(path("shown/flag-hidden")), Value(int32_t(0x8000))})).second, 0);

  // 1034 is the unfiltered listing: hidden items appear whichever way they are hidden.
  auto [plain, code] = ask(1034, Value(path("shown")));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(namesIn(plain), (std::set<std::string>{"plain", ".dot", "finder-invisible", "flag-hidden", "sub"}));
  struct Row {
    uint32_t code;
    Value arguments;
    std::set<std::string> listed;
  };
  // 1035 filters hidden items and 1036 lets the second argument decide: false gives the same two
  // names as 1035, true gives all five.
  const Row rows[] = {
      {1035, Value(path("shown")), {"plain", "sub"}},
      {1036, args({Value(path("shown")), yes(false)}), {"plain", "sub"}},
      {1036, args({Value(path("shown")), yes(true)}), {"plain", ".dot", "finder-invisible", "flag-hidden", "sub"}},
  };
  for (const auto& row : rows) {
    auto [listing, rowCode] = ask(row.code, row.arguments);
    EXPECT_EQ(rowCode, 0) << row.code;
    EXPECT_EQ(namesIn(listing), row.listed) << row.code;
  }

  auto [records, _] = ask(1035, Value(path("shown")));
  // Whole records are compared, so an extra key fails the test as surely as a missing one.
  for (const auto& r : records.arrayValue()) {
    const std::string name = r.find("NSFileName")->stringValue();
    const std::string type = name == "sub" ? "NSFileTypeDirectory" : "NSFileTypeRegular";
    EXPECT_EQ(r, Value::dictionary({{"NSFileName", Value(name)}, {"NSDisplayName", Value(name)}, {"NSFileType", Value(type)}}));
  }

  // The skipped name is not an error to the client: the code stays 0.
  EXPECT_EQ(ask(1034, Value(path("shown/sub"))), std::make_pair(names({"ok"}), 0));
  EXPECT_EQ(namesIn(ask(1037, Value(path("shown"))).first),
            (std::set<std::string>{"plain", ".dot", "finder-invisible", "flag-hidden", "sub", "sub/ok"}));
  // "sub" was read twice, by 1034 directly and by 1037 on its way down, and each pass logs the
  // name it left out.
  EXPECT_GE(agent.root.countInLog("not UTF-8"), 2);
  EXPECT_EQ(ask(1034, Value(path("missing"))), std::make_pair(Value(), ha::kDarwinENOENT));
}

TEST_F(ListingsOverTheWire, FoldersFilesAndLinksAreMadeWithTheSessionsDefaultOwner) {
  // This must come before the rows below: the owner 4242 checked at the end is taken from this
  // setting when each item is made.
  ASSERT_EQ(ask(1012, Value(int32_t(4242))).second, 0);  // the default user, a client ID
  const Value mode0700 = Value::dictionary({{"NSFilePosixPermissions", Value(int32_t(0700))}});
  const Value mode0600 = Value::dictionary({{"NSFilePosixPermissions", Value(int32_t(0600))}});
  const std::string volumes = ha::SystemPaths::get(ha::SystemPath::VolumesRoot);
  // The order matters. The second row gets EEXIST only because the first made "made", and the last
  // only because "ln" was just created.
  const ha::test::CommandCase rows[] = {
      {"a folder", 1038, args({Value(path("made")), mode0700}), {yes(true), 0}},
      {"a folder that exists", 1038, args({Value(path("made")), mode0700}), {yes(false), ha::kDarwinEEXIST}},
      {"a folder without its parent", 1038, args({Value(path("none/made")), mode0700}), {yes(false), ha::kDarwinENOENT}},
      {"a folder in the volumes root", 1038, args({Value(volumes + "/disk"), Value::dictionary()}), {yes(false), ha::kIOErr}},
      {"a file", 1040, args({Value(path("new")), bytes("hello"), mode0600}), {yes(true), 0}},
      {"an empty file", 1040, Value::dictionary({{"0", Value(path("empty"))}}), {yes(true), 0}},
      {"a dangling link", 1042, args({Value(path("ln")), Value("../nowhere")}), {yes(true), 0}},
      {"a link on a taken name", 1042, args({Value(path("ln")), Value("x")}), {yes(false), ha::kDarwinEEXIST}},
  };
  expectAnswers(rows);

  struct Made {
    const char* name;
    mode_t mode;
  };
  // lstat looks at "ln" itself; stat would follow it to "../nowhere" and fail. "empty" was sent
  // without attributes, so its 0644 is the default, and a symbolic link on Linux always shows
  // 0777.
  for (auto [name, mode] : {Made{"made", S_IFDIR | 0700}, Made{"new", S_IFREG | 0600}, Made{"empty", S_IFREG | 0644},
                            Made{"ln", S_IFLNK | 0777}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode, mode) << name;
    EXPECT_EQ(st.st_uid, 4242u) << name;
    EXPECT_EQ(st.st_gid, 0u) << name;  // the default group 0 leaves the group as made
  }
  // The refusal is checked on disk as well as in the answer.
  EXPECT_FALSE(std::filesystem::exists(volumes + "/disk"));
  EXPECT_EQ(ask(1039, Value(path("new"))), std::make_pair(bytes("hello"), 0));
  EXPECT_EQ(ask(1041, Value(path("ln"))), std::make_pair(Value("../nowhere"), 0));
  EXPECT_EQ(ask(1041, Value(path("file"))), std::make_pair(Value(), ha::kDarwinEINVAL));
}

// A new file replaces a link planted on its name; what the link pointed to is untouched.
TEST_F(ListingsOverTheWire, ANewFileReplacesAPlantedLinkNeverWritingThroughIt) {
  ASSERT_EQ(::symlink(path("file").c_str(), path("planted").c_str()), 0);
  EXPECT_EQ(ask(1040, args({Value(path("planted")), bytes("new"), Value::dictionary()})), std::make_pair(yes(true), 0));
  EXPECT_EQ(ha::test::readTextFile(path("file")), "content");
  struct stat st {};
  ASSERT_EQ(::lstat(path("planted").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ha::test::readTextFile(path("planted")), "new");
  // The exact set of names in the volume's root also proves that replacing the link left no
  // temporary file behind.
  EXPECT_EQ(namesIn(ask(1034, Value(volume->mountPoint().string())).first),
            (std::set<std::string>{"file", "folder", "link", "lost+found", "planted", "shown"}));
}

TEST_F(ListingsOverTheWire, PathBytesTravelAsGivenAndTheVolumeTellsItsFigures) {
  // An "e" followed by the combining acute accent U+0301, three bytes. Composing it would give the
  // two bytes c3 a9, so the comparison below would catch any normalisation.
  const std::string decomposed = path("e\xcc\x81");
  ha::Bytes withNul(decomposed.begin(), decomposed.end());
  withNul.push_back(0);
  EXPECT_EQ(ask(1044, Value(decomposed)), std::make_pair(Value(withNul), 0));
  // The length leaves out the closing NUL that 1044 added, so the round trip gives back the
  // original string.
  EXPECT_EQ(ask(1045, args({Value(withNul), Value(int32_t(decomposed.size()))})), std::make_pair(Value(decomposed), 0));
  EXPECT_EQ(ask(1045, args({bytes("/caf\xe9"), Value(int32_t(5))})), std::make_pair(Value(), ha::kDarwinEILSEQ));

  auto [figures, code] = ask(1043, Value(path("file")));
  EXPECT_EQ(code, 0);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(path("file").c_str(), &vfs), 0);
  ASSERT_TRUE(figures.find("NSFileSystemSize"));
  // statvfs counts f_blocks in units of f_frsize, not f_bsize, so the size in bytes is the product
  // of these two.
  EXPECT_EQ(figures.find("NSFileSystemSize")->unsignedLongLongValue(), uint64_t(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_EQ(figures.find("NSFileSystemNodes")->unsignedLongLongValue(), uint64_t(vfs.f_files));
}

TEST_F(ListingsOverTheWire, PathUtilitiesAnswerInTheClientsTerms) {
  const std::string root = volume->mountPoint().string();
  ASSERT_EQ(::symlink("folder", path("via").c_str()), 0);
  // The rows run in order on shared items: the second lock answers false because the first still
  // holds, and the unlock then finds something to release. To standardise, the double slash
  // collapses, "shown/.." cancels out, and "." and the trailing slash go, leaving folder/x, which
  // need not exist. For the missing folder, key "0" is absent and the number 3 comes back as sent.
  const ha::test::CommandCase rows[] = {
      {"lock", 1052, Value(path("file")), {yes(true), 0}},
      {"lock again", 1052, Value(path("file")), {yes(false), 0}},
      {"unlock", 1051, Value(path("file")), {yes(true), 0}},
      {"standardise", 1053, Value(root + "//shown/../folder/./x/"), {Value(path("folder/x")), 0}},
      {"resolve", 1054, Value(path("via/x")), {Value(path("folder/x")), 0}},
      {"resolve and create", 1055, Value(path("via/made")), {Value(path("folder/made")), 0}},
      {"a free file name", 1056, args({Value("file"), Value(root), Value(int32_t(0)), yes(true), Value(int32_t(0))}),
       {args({Value("file_v001"), Value(int64_t(1))}), 0}},  // a plist integer comes back 64-bit
      {"an existing folder's name", 1057, args({Value("folder"), Value(root), Value(int32_t(0)), Value(int32_t(0))}),
       {args({Value("folder"), Value(int64_t(0))}), 0}},
      {"no name for a missing folder", 1056,
       args({Value("file"), Value(path("none")), Value(int32_t(0)), yes(true), Value(int32_t(3))}),
       {Value::dictionary({{"1", Value(int64_t(3))}}), 0}},
  };
  expectAnswers(rows);
  struct stat st {};
  // 1055 was given via/made, so finding the folder under "folder" shows that the link was resolved
  // before anything was created.
  ASSERT_EQ(::lstat(path("folder/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0775u);

  auto [folder, code] = ask(10571, Value());
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(folder.isString());
  ASSERT_EQ(::lstat(folder.stringValue().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  // Unlike 10571, which makes its folder, 10572 only hands out a path: nothing exists there yet.
  auto [file, fileCode] = ask(10572, Value());
  ASSERT_TRUE(file.isString());
  EXPECT_FALSE(std::filesystem::exists(file.stringValue()));
  EXPECT_NE(file.stringValue(), folder.stringValue());
}

// ---- Existence and access, as root and as an ordinary user.

struct AccessCase {
  const char* name;
  uint32_t code;  // 1024 read, 1025 write, 1026 execute, 1027 delete
  bool answer;
  // The code that comes with the answer: 0, or the Darwin error that explains a false.
  int32_t left;
};

struct AccessOnExt4 : ha::test::FileCommandsOnExt4 {
  bool asUser = false;
  void prepare() override {
    // Readable by all unless said otherwise; "mine" and the folder "box" belong to the user.
    const auto item = [this](const char* name, mode_t mode, uid_t owner) {
      // The items are made by the test process and then given their mode and owner explicitly, so
      // the umask has no say.
      std::ofstream(path(name)) << "x";
      ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
      ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
    };
    item("sealed", 0, 0);
    item("tool", 0755, 0);
    item("mine", 0600, kOrdinaryUser);
    ASSERT_EQ(::mkdir(path("box").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("box").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    item("box/inner", 0644, 0);
    ASSERT_EQ(::mkdir(path("sticky").c_str(), 01777), 0);
    // mkdir applies the umask to its mode, which would take away write permission for others;
    // chmod sets 01777 exactly.
    ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
    item("sticky/others", 0644, 0);
    // Only root may search this folder, so "closed/x" is out of the user's reach although its own
    // mode lets everyone read it.
    ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
    item("closed/x", 0644, 0);
    ASSERT_EQ(::symlink("gone", path("dangling").c_str()), 0);
    if (!asUser) return;
    // The user must reach the volume through the test's private folder.
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0755), 0);
    ha::test::runAsOrdinaryUser(agent);
  }
  void expectAll(std::initializer_list<AccessCase> cases) {
    for (const auto& c : cases)
      EXPECT_EQ(ask(c.code, Value(path(c.name))), std::make_pair(yes(c.answer), c.left)) << c.code << " " << c.name;
  }
};

struct AccessAsRoot : AccessOnExt4 {};
struct AccessAsOrdinaryUser : AccessOnExt4 {
  // The flag is set before the base SetUp because prepare reads it to decide whether the agent
  // runs as the user.
  void SetUp() override {
    asUser = true;
    AccessOnExt4::SetUp();
  }
};

TEST_F(AccessAsRoot, RootMayDoAnythingToWhatExistsAndDeleteAnyPath) {
  // As root, even a file of mode 0 passes the read, write and execute tests, and deleting is
  // granted for a path that doesn't exist. Reading "missing" still fails with ENOENT.
  EXPECT_EQ(ask(1010, Value()).first, yes(true));
  expectAll({{"sealed", 1024, true, 0},  {"sealed", 1025, true, 0},  {"sealed", 1026, true, 0},
             {"dangling", 1024, true, 0}, {"closed/x", 1025, true, 0}, {"sticky/others", 1027, true, 0},
             {"missing", 1024, false, ha::kDarwinENOENT}, {"missing", 1027, true, 0}});
}

TEST_F(AccessAsOrdinaryUser, TheKernelJudgesEachTestForTheUser) {
  EXPECT_EQ(ask(1010, Value()).first, yes(false));
  // Deleting depends on the folder, not the item: "mine" is refused though the user owns it, while
  // root's "box/inner" may go. "sticky" is writable by all, but its sticky bit keeps the user from
  // removing root's "others".
  expectAll({
      {"file", 1024, true, 0},
      {"file", 1025, false, ha::kDarwinEACCES},
      {"file", 1026, false, ha::kDarwinEACCES},
      {"sealed", 1024, false, ha::kDarwinEACCES},
      {"tool", 1026, true, 0},
      {"mine", 1025, true, 0},
      {"mine", 1027, false, ha::kDarwinEACCES},  // the volume's root is not the user's to change
      {"box/inner", 1027, true, 0},              // a folder of the user's: its items may go
      {"sticky/others", 1027, false, ha::kDarwinEACCES},
      {"closed/x", 1024, false, ha::kDarwinEACCES},
      {"dangling", 1024, false, ha::kDarwinENOENT},
      {"missing", 1027, false, ha::kDarwinENOENT},
  });
  // Existence through a folder the user may not search is refused, not denied.
  EXPECT_EQ(ask(1022, Value(path("closed/x"))),
            std::make_pair(Value::dictionary({{"0", yes(false)}, {"1", yes(false)}, {"2", yes(false)}}),
                           ha::kDarwinEACCES));
  // The contrast to the case above: the volume's root can be searched, so the same command finds
  // the item and answers true under "0" with code 0.
  EXPECT_EQ(ask(1022, Value(path("mine"))),
            std::make_pair(Value::dictionary({{"0", yes(true)}, {"1", yes(false)}, {"2", yes(false)}}), 0));
}

}  // namespace
