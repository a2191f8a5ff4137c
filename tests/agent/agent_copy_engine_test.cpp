// labels: integration slow
// Copies with copy parameters (1074, 10741, 1175, 11751) over TCP against the agent binary,
// logged in, on loop-mounted ext4, xfs and btrfs volumes. Oracles: tests/agent/
// tree_oracle.py (Python's os.lstat and hashlib, getfacl, lsattr), st_ino of hard links,
// and the agent's own ACL text and catalog reads for what only it keeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_command_calls.h"
#include "ordinary_user_agent.h"
#include "support/command_output.h"
#include "support/folder_read_gate.h"
#include "support/test_paths.h"

namespace {

using ha::Value;
using ha::test::commandOutput;
namespace fs = std::filesystem;

constexpr int32_t kRunning = 10102;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The oracle's lines for the tree at `top`.
std::string treeLines(const std::string& top) {
  return commandOutput(std::string(HA_PYTHON) + " " + quoted(std::string(HA_SOURCE_DIR) + "/tests/agent/tree_oracle.py") +
                       " " + quoted(top));
}

void writeBytes(const std::string& path, size_t size, uint8_t seed) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(char(uint8_t(seed + i * 7 + i / 4096)));
}

// Modification (and access) time in whole seconds, which every record carries exactly.
void setTime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// 32 bytes of Finder info: type, creator and flags in the platform's big-endian form.
std::string finderInfo(const char* type, const char* creator, uint16_t flags) {
  std::string info(32, '\0');
  info.replace(0, 4, type, 4);
  info.replace(4, 4, creator, 4);
  info[8] = char(flags >> 8);
  info[9] = char(flags & 0xFF);
  return info;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Value yes() { return Value::boolean(true); }

// An agent on the fixture's ext4 volume with an xfs volume beside it.
struct CopiesOverTheWire : ha::test::FileCommandsOnExt4 {
  std::optional<ha::test::LoopVolume> xfs;
  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
  }
  void TearDown() override {
    // Immutable leftovers would keep the volumes from being removed.
    for (const auto* v : {&*volume, &*xfs})
      if (v && v->ready()) run("chattr -R -i " + quoted(v->mountPoint().string()));
  }
  std::string onXfs(const std::string& name) const { return (*xfs / name).string(); }

  std::pair<Value, int32_t> copyByPath(const std::string& from, const std::string& folder, const std::string& name,
                                       Value::Dictionary options = {}) {
    return ask(1175, args({Value(from), Value(folder), Value(name), Value::dictionary(std::move(options))}));
  }
  Value reference(const std::string& path) {
    auto [set, code] = ask(1118, Value(path));
    EXPECT_EQ(code, 0) << path;
    const Value* r = set.find("1");
    return r ? *r : Value();
  }
  // A 512-byte name record in the client's order (big-endian until it says otherwise).
  static Value nameRecord(const std::string& ascii) {
    ha::Bytes b(512, 0);
    b[1] = uint8_t(ascii.size());
    for (size_t i = 0; i < ascii.size(); ++i) b[3 + 2 * i] = uint8_t(ascii[i]);
    return Value(b);
  }
  static std::vector<std::string> keysOf(const Value& d) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.dictionaryValue()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // A resource fork as a client reads it: opened by path (13212), read (13216), closed.
  ha::Bytes resourceForkOf(const std::string& file) {
    auto [fd, opened] = ask(13212, args({Value(file), Value("rsrc"), Value::integer(1, ha::NumType::Int)}));
    EXPECT_EQ(opened, 0) << file;
    if (opened != 0) return {};
    auto [bytes, code] = ask(13216, args({fd, Value::integer(0, ha::NumType::LongLong), Value::integer(1, ha::NumType::Short),
                                          Value::integer(1 << 20, ha::NumType::Long)}));
    EXPECT_TRUE(code == 0 || code == ha::kEOFErr) << file << ": " << code;
    EXPECT_EQ(ask(13219, fd).second, 0);
    return bytes.isData() ? bytes.dataValue() : ha::Bytes();
  }
  // ... and written as a client writes one (13212 for reading and writing, 13218).
  void writeResourceFork(const std::string& file, const ha::Bytes& fork) {
    auto [fd, opened] = ask(13212, args({Value(file), Value("rsrc"), Value::integer(3, ha::NumType::Int)}));
    ASSERT_EQ(opened, 0) << file;
    auto [written, code] = ask(13218, args({fd, Value::integer(0, ha::NumType::LongLong), Value::integer(1, ha::NumType::Short),
                                            Value::integer(int64_t(fork.size()), ha::NumType::LongLong), Value(fork)}));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(ask(13219, fd).second, 0);
  }
  // The creation date the agent reports for the item (the catalog record's bytes 16-23).
  std::string creationDateOf(const std::string& path) {
    auto [record, code] = ask(13200, args({Value::integer(0x20, ha::NumType::Int), Value(path)}));
    EXPECT_EQ(code, 0) << path;
    const ha::Bytes& b = record.dataValue();
    return b.size() >= 24 ? std::string(b.begin() + 16, b.begin() + 24) : std::string();
  }
};

// A tree with every kind of item and metadata a copy must carry, its times in whole seconds.
void makeRichTree(const std::string& top) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  const std::string sub = top + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
  writeBytes(top + "/noted", 3000, 1);
  ASSERT_EQ(::chmod((top + "/noted").c_str(), 0640), 0);
  ASSERT_EQ(::chown((top + "/noted").c_str(), 65534, 65534), 0);
  setAttribute(top + "/noted", "user.com.example.tag", "tagged");
  setAttribute(top + "/noted", "user.com.apple.FinderInfo", finderInfo("TEXT", "ttxt", 0x0100));
  setAttribute(top + "/noted", "user.com.apple.ResourceFork", std::string(300, '\xA5'));
  ASSERT_TRUE(run("setfacl -m u:daemon:rx " + quoted(top + "/noted")));
  writeBytes(sub + "/large", (10 << 20) + 1, 9);
  writeBytes(sub + "/empty", 0, 0);
  writeBytes(sub + "/locked", 5000, 3);
  ASSERT_EQ(::symlink("../noted", (sub + "/link").c_str()), 0);
  ASSERT_TRUE(run("setfacl -m d:u:daemon:rwx " + quoted(sub)));
  setAttribute(top, "user.com.apple.metadata:kMDItemFinderComment", "a comment");
  time_t t = 1500000000;
  for (const char* name : {"/sub/large", "/sub/empty", "/sub/locked", "/sub/link", "/noted", "/sub", ""})
    setTime(top + name, t += 1000);
  ASSERT_TRUE(run("chattr +i " + quoted(sub + "/locked")));
}

TEST_F(CopiesOverTheWire, ATreeCarriesContentAndEveryKindOfMetadataToXfsAndBtrfsAndWithinBtrfs) {
  ASSERT_NO_FATAL_FAILURE(makeRichTree(path("tree")));
  // A resource fork larger than any of the volumes' attributes can hold (kept in the fork
  // store's overflow), written as a client writes one; and a locked alias file, repaired
  // when the copy ends, whose dates cannot be written back (no failure of the copy).
  const std::string forked = path("tree/sub/forked"), alias = path("tree/sub/alias");
  writeBytes(forked, 100, 4);
  ha::Bytes bigFork(200 << 10);
  for (size_t i = 0; i < bigFork.size(); ++i) bigFork[i] = uint8_t(i * 29 + (i >> 12));
  ASSERT_NO_FATAL_FAILURE(writeResourceFork(forked, bigFork));
  writeBytes(alias, 64, 6);
  setAttribute(alias, "user.com.apple.FinderInfo", finderInfo("alis", "MACS", 0x8000));
  setTime(forked, 1500000100);
  setTime(alias, 1500000200);
  setTime(path("tree/sub"), 1500006000);
  ASSERT_TRUE(run("chattr +i " + quoted(alias)));
  const ha::Bytes notedFork = resourceForkOf(path("tree/noted"));
  EXPECT_EQ(notedFork, ha::Bytes(300, 0xA5));
  const std::string before = treeLines(path("tree"));
  ASSERT_NE(before.find("sub/locked file"), std::string::npos) << before;
  ha::test::LoopVolume btrfs("btrfs");
  ASSERT_TRUE(btrfs.ready());

  struct Row {
    const char* what;
    std::string from, folder;
  };
  const Row rows[] = {
      {"ext4 to xfs", path("tree"), xfs->mountPoint().string()},
      {"ext4 to btrfs", path("tree"), btrfs.mountPoint().string()},
      {"within btrfs (the kernel's copy)", (btrfs / "copy").string(), (btrfs / "again").string()},
  };
  ASSERT_EQ(::mkdir((btrfs / "again").c_str(), 0755), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto [result, code] =
        copyByPath(r.from, r.folder, "copy", {{"E", yes()}, {"7", yes()}, {"4", yes()}, {"P", Value(int64_t(65536))}});
    ASSERT_EQ(code, 0) << result.describe();
    EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
    const std::string copy = r.folder + "/copy";
    EXPECT_EQ(treeLines(copy), before);
    // What only the agent keeps: the client's ACL text and the folders' creation dates, which
    // were the busy date while their contents were written.
    for (const char* rel : {"", "/noted", "/sub", "/sub/alias"}) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(ask(1092, Value(copy + rel)), ask(1092, Value(path("tree") + rel)));
      EXPECT_EQ(creationDateOf(copy + rel), creationDateOf(path("tree") + rel));
    }
    // Resource forks as the client reads them.
    EXPECT_EQ(resourceForkOf(copy + "/noted"), notedFork);
    EXPECT_TRUE(resourceForkOf(copy + "/sub/forked") == bigFork);
    // Every regular file and folder counts (the top one too without "Y"; an alias file not);
    // every fork written.
    EXPECT_EQ(result.find("I")->intValue(), 7) << "five files and two folders";
    EXPECT_GE(result.find("L")->longLongValue(), (10 << 20) + 1 + 3000 + 300 + 5000 + 100 + (200 << 10));
  }
  EXPECT_EQ(treeLines(path("tree")), before) << "the source is unchanged";
  run("chattr -R -i " + quoted(btrfs.mountPoint().string()));
}

TEST_F(CopiesOverTheWire, TheResultHoldsNineKeysAndTheLatestDateOnlyWhenAskedFor) {
  writeBytes(path("data"), 70000, 5);
  setTime(path("data"), 1600000000);
  auto plain = copyByPath(path("data"), onXfs(""), "plain").first;
  EXPECT_EQ(keysOf(plain), (std::vector<std::string>{"8", "9", "G", "H", "I", "J", "K", "L", "Z"}));
  EXPECT_EQ(plain.find("9")->arrayValue().size(), 0u);
  EXPECT_EQ(plain.find("K")->longLongValue(), 70000);
  EXPECT_EQ(plain.find("L")->longLongValue(), 70000);
  EXPECT_EQ(plain.find("I")->intValue(), 1);

  auto dated = copyByPath(path("data"), onXfs(""), "dated", {{"Y", yes()}}).first;
  EXPECT_EQ(keysOf(dated), (std::vector<std::string>{"8", "9", "G", "H", "I", "J", "K", "L", "X", "Z"}));
  EXPECT_EQ(dated.find("Z")->longLongValue(), 70000);
  EXPECT_DOUBLE_EQ(dated.find("X")->dateValue(), 1600000000 - ha::kSecondsFrom1970To2001);
  EXPECT_TRUE(contentOf(onXfs("dated")) == contentOf(path("data")));

  // The same copy by reference, with the name in the client's record form.
  auto [byRef, code] = ask(1074, args({reference(path("data")), reference(onXfs("")), nameRecord("byref"),
                                       Value::dictionary({{"Y", yes()}})}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(keysOf(byRef), keysOf(dated));
  EXPECT_TRUE(contentOf(onXfs("byref")) == contentOf(path("data")));
  // Threaded, it ends within the wait and answers with the command's figures.
  auto [threaded, threadedCode] = ask(10741, args({reference(path("data")), reference(onXfs("")),
                                                   nameRecord("threaded"), Value::dictionary({{"C", yes()}})}));
  EXPECT_EQ(threaded.find("8")->intValue(), 0) << threaded.describe();
  EXPECT_EQ(threaded.find("K")->longLongValue(), 70000);
  EXPECT_EQ(threaded.find("I")->intValue(), 1);
  EXPECT_TRUE(contentOf(onXfs("threaded")) == contentOf(path("data")));
  // A null reference copies nothing.
  EXPECT_EQ(ask(1074, args({Value(ha::Bytes(80)), reference(onXfs("")), nameRecord("none"), Value::dictionary()}))
                .first.find("8")
                ->intValue(),
            ha::kParamErr);
}

// Forks around the buffer size "P", within the agent's ext4 volume (the kernel's copy) and
// to xfs (through the buffers): whole, counted, and the result's keys with and without "Y".
TEST_F(CopiesOverTheWire, ForksOfEverySizeArriveWholeByTheKernelsCopyAndThroughTheBuffers) {
  constexpr int64_t P = 64 << 10;
  const std::vector<std::string> nine{"8", "9", "G", "H", "I", "J", "K", "L", "Z"};
  std::vector<std::string> dated = nine;
  dated.insert(dated.begin() + 8, "X");
  ASSERT_EQ(::mkdir(path("to").c_str(), 0755), 0);
  int n = 0;
  for (const int64_t size : {int64_t(0), P, P + 1, int64_t(10 << 20)}) {
    const std::string source = path("fork" + std::to_string(size));
    writeBytes(source, size_t(size), uint8_t(size));
    setTime(source, 1600000000);
    for (const std::string& folder : {path("to"), onXfs("")}) {
      for (const bool withDate : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + " bytes to " + folder + (withDate ? " with Y" : ""));
        const std::string name = "copy" + std::to_string(n++);
        Value::Dictionary options{{"P", Value(P)}};
        if (withDate) options["Y"] = yes();
        auto [result, code] = copyByPath(source, folder, name, options);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
        EXPECT_TRUE(run("cmp " + quoted(source) + " " + quoted(folder + "/" + name)));
        EXPECT_EQ(keysOf(result), withDate ? dated : nine);
        EXPECT_EQ(result.find("K")->longLongValue(), size);
        EXPECT_EQ(result.find("L")->longLongValue(), size);
        EXPECT_EQ(result.find("I")->intValue(), 1);
        if (withDate) {
          EXPECT_EQ(result.find("Z")->longLongValue(), size);
          EXPECT_DOUBLE_EQ(result.find("X")->dateValue(), 1600000000 - ha::kSecondsFrom1970To2001);
        }
        fs::remove(folder + "/" + name);  // the volumes are small
      }
    }
    fs::remove(source);
  }
}

TEST_F(CopiesOverTheWire, FailuresLeaveWhatWasThereAndSayWhichSideFailed) {
  std::ofstream(onXfs("taken")) << "already here";
  std::string chain = path("deep");
  for (int i = 0; i < 201; ++i) chain += "/d";
  ASSERT_TRUE(fs::create_directories(chain));
  std::string shallow = path("shallow");
  for (int i = 0; i < 199; ++i) shallow += "/d";
  ASSERT_TRUE(fs::create_directories(shallow));

  struct Row {
    const char* what;
    std::string from, name;
    int32_t code;
    bool destinationSide;
  };
  const Row rows[] = {
      {"an existing name", path("file"), "taken", ha::kDuplicateNameErr, true},
      {"a missing source", path("missing"), "gone", ha::kFileNotFoundErr, false},
      {"a tree 201 folders deep", path("deep"), "deep", -1, false},
      {"a tree 200 folders deep", path("shallow"), "shallow", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto [result, code] = copyByPath(r.from, xfs->mountPoint().string(), r.name);
    EXPECT_EQ(result.find("8")->intValue(), r.code) << result.describe();
    if (r.code == 0) {
      EXPECT_EQ(result.find("S"), nullptr);
      continue;
    }
    EXPECT_EQ(result.find("R") != nullptr, r.destinationSide) << result.describe();
    EXPECT_NE(result.find("S"), nullptr);
  }
  EXPECT_EQ(contentOf(onXfs("taken")), "already here");
  EXPECT_FALSE(fs::exists(onXfs("gone")));
}

TEST_F(CopiesOverTheWire, ALinkIsCopiedAsALinkUnderTheNameGiven) {
  // Whether the link itself (not its target) holds Finder info, as its collected attributes
  // show (a link's own attributes are kept where the agent keeps them).
  auto linkHoldsFinderInfo = [&](const std::string& p) {
    auto [info, code] = ask(10691, args({Value(p), Value(int32_t(0x20))}));
    EXPECT_EQ(code, 0) << p;
    const Value* es = info.find("es");
    return es && es->find("com.apple.FinderInfo");
  };
  auto [result, code] = copyByPath(path("link"), xfs->mountPoint().string(), "renamed");
  EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
  EXPECT_TRUE(fs::is_symlink(onXfs("renamed")));
  EXPECT_EQ(fs::read_symlink(onXfs("renamed")), "file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(onXfs("link"))));
  // The link had no Finder info: the marks its read shows are not written onto the copy,
  // alone or inside a tree.
  ASSERT_FALSE(linkHoldsFinderInfo(path("link")));
  EXPECT_FALSE(linkHoldsFinderInfo(onXfs("renamed")));
  ASSERT_EQ(::mkdir(path("links").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../file", path("links/inside").c_str()), 0);
  auto [tree, treeCode] = copyByPath(path("links"), xfs->mountPoint().string(), "links",
                                     {{"E", yes()}, {"7", yes()}, {"4", yes()}});
  EXPECT_EQ(tree.find("8")->intValue(), 0) << tree.describe();
  ASSERT_TRUE(fs::is_symlink(onXfs("links/inside")));
  EXPECT_FALSE(linkHoldsFinderInfo(onXfs("links/inside")));
}

// Hard links from a reference tree: a twin that matches is linked, anything else copied.
TEST_F(CopiesOverTheWire, UnchangedFilesAreLinkedFromTheReferenceTreeAndOthersCopied) {
  const std::string source = path("src"), reference = onXfs("ref");
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(reference.c_str(), 0755), 0);
  struct Twin {
    const char* name;
    std::string referenceContent;
    time_t referenceTime;
    mode_t referenceMode;
  };
  const Twin twins[] = {
      {"same", "twin data", 1500000000, 0644},
      {"older", "twin data", 1400000000, 0644},
      {"longer", "twin data, longer", 1500000000, 0644},
      {"moded", "twin data", 1500000000, 0600},
  };
  for (const Twin& t : twins) {
    std::ofstream(source + "/" + t.name) << "twin data";
    ASSERT_EQ(::chmod((source + "/" + t.name).c_str(), 0644), 0);
    setTime(source + "/" + t.name, 1500000000);
    std::ofstream(reference + "/" + t.name) << t.referenceContent;
    ASSERT_EQ(::chmod((reference + "/" + t.name).c_str(), t.referenceMode), 0);
    setTime(reference + "/" + t.name, t.referenceTime);
  }
  struct Row {
    const char* what;
    uint32_t options;
    std::set<std::string> linked;
  };
  const Row rows[] = {
      {"mode, owner and group must match", 0, {"same"}},
      {"mode, owner and group may differ", 1, {"same", "moded"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "copy" + std::to_string(n++);
    auto [result, code] = copyByPath(source, xfs->mountPoint().string(), name,
                                     {{"T", Value(reference)}, {"U", Value(int64_t(r.options))}});
    EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
    for (const Twin& t : twins) {
      const std::string copy = onXfs(name + "/" + t.name);
      EXPECT_EQ(inodeOf(copy) == inodeOf(reference + "/" + t.name), r.linked.count(t.name) == 1) << t.name;
      EXPECT_EQ(contentOf(copy), r.linked.count(t.name) ? t.referenceContent : "twin data") << t.name;
    }
    EXPECT_EQ(result.find("I")->intValue(), 5) << "four files and their folder";
  }

  // A reference tree on another volume cannot be linked to: every file is copied.
  const std::string elsewhere = path("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  std::ofstream(elsewhere + "/same") << "twin data";
  ASSERT_EQ(::chmod((elsewhere + "/same").c_str(), 0644), 0);
  setTime(elsewhere + "/same", 1500000000);
  auto [result, code] = copyByPath(source, xfs->mountPoint().string(), "across", {{"T", Value(elsewhere)}});
  EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
  EXPECT_NE(inodeOf(onXfs("across/same")), inodeOf(elsewhere + "/same"));
  EXPECT_EQ(contentOf(onXfs("across/same")), "twin data");
}

}  // namespace

namespace {

// A threaded copy paused and then aborted by the client. A gate on the source folder holds
// the copy before its first file until the pause is set, so the first progress report is the
// one that finds the pause. The files are marked busy ("bsy "), so that the verified copy
// re-reads each one after 2 s: a copy that went on past its pause would report again within
// the watch below.
TEST_F(CopiesOverTheWire, AThreadedCopyReportsProgressPausesAndEndsAbortedWithTheFailingItem) {
  const std::string source = path("busy");
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  for (int i = 0; i < 7; ++i) {
    const std::string file = source + "/f" + std::to_string(i);
    writeBytes(file, 256 << 10, uint8_t(i));
    setAttribute(file, "user.com.apple.FinderInfo", finderInfo("bsy ", "MACS", 0));
  }
  ASSERT_EQ(ask(1194, args({Value(0.1), Value(0.1)})).second, 0);
  auto property = [&](const char* key, int64_t id) { return ask(10011, args({Value(key), Value(id)})).first; };
  auto status = [&](int64_t id) { return ask(1000, Value(id)).first.intValue(); };

  struct Row {
    const char* what;
    std::string folder;
  };
  const Row rows[] = {
      {"within the volume (the kernel's copy)", path("")},
      {"to another volume (through the buffers)", onXfs("")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ha::test::FolderReadGate gate(source, agent.process->pid());
    ASSERT_TRUE(gate.ready()) << "needs fanotify permission events (CONFIG_FANOTIFY_ACCESS_PERMISSIONS)";
    gate.close();
    auto [started, code] = ask(11751, args({Value(source), Value(r.folder), Value("copy"),
                                            Value::dictionary({{"4", yes()}, {"C", yes()}, {"P", Value(int64_t(65536))}})}));
    ASSERT_TRUE(started.find("8")) << started.describe();
    ASSERT_EQ(started.find("8")->intValue(), kRunning) << started.describe();
    const int64_t id = started.find("A")->longLongValue();
    ASSERT_GT(id, 0);

    ASSERT_TRUE(gate.waitUntilHolding(120)) << "the copy reads its source folder";
    ASSERT_EQ(ask(10012, args({Value("PAUSE"), Value(id), yes()})).second, 0);
    gate.open();
    int64_t paused = 0;
    EXPECT_TRUE(ha::test::waitUntil([&] { return (paused = property("DCPY", id).longLongValue()) > 0; }, 120))
        << "progress was reported before the pause";
    // From that report on the copy is paused: nothing moves, however long the watch. The
    // watch is the point; it outlasts the 2 s after which a busy file is read again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(property("DCPY", id).longLongValue(), paused) << "no bytes move while paused";
    EXPECT_EQ(status(id), kRunning);

    ASSERT_EQ(ask(10012, args({Value("ABORT"), Value(id), yes()})).second, 0);
    int32_t ended = kRunning;
    ha::test::waitUntil([&] { return (ended = status(id)) != kRunning; }, 120);
    EXPECT_EQ(ended, ha::kUserCanceledErr);
    EXPECT_TRUE(property("SERR", id).isNumber());
    EXPECT_TRUE(property("DERR", id).isNumber());
    const Value failing = property("EPTH", id);
    EXPECT_TRUE(failing.isString()) << failing.describe();
    const Value cmpx = property("CMPX", id);
    EXPECT_EQ(cmpx.find("8")->intValue(), ha::kUserCanceledErr) << cmpx.describe();
    EXPECT_EQ(*cmpx.find("S"), failing);
    // The file being written when the copy stopped was this copy's: it is gone again.
    if (failing.isString()) {
      EXPECT_FALSE(fs::exists(failing.stringValue())) << failing.stringValue();
    }
    ask(1002, Value(id));
  }
}

}  // namespace

namespace {

// ---- As an ordinary user, into a drop box: a folder root owns that others may write and
// search but not read.
struct CopiesIntoADropBox : CopiesOverTheWire {
  void prepare() override {
    CopiesOverTheWire::prepare();
    for (const auto* v : {&*volume, &*xfs}) ASSERT_EQ(::chmod(v->mountPoint().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(onXfs("dropbox").c_str(), 0733), 0);
    ASSERT_EQ(::chmod(onXfs("dropbox").c_str(), 0733), 0);
    ha::test::runAsOrdinaryUser(agent);
  }
};

// Mode, owner and times as Python's os.lstat gives them.
std::string lstatOf(const std::string& path) {
  return commandOutput(std::string(HA_PYTHON) + " -c 'import os,sys; s=os.lstat(sys.argv[1]); "
                       "print(oct(s.st_mode), s.st_uid, s.st_gid, s.st_mtime_ns)' " + quoted(path));
}

TEST_F(CopiesIntoADropBox, ItemsGetTheSourcesOwnValuesNeverPlaceholders) {
  const std::string tree = path("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
  writeBytes(tree + "/doc", 5000, 2);
  writeBytes(tree + "/sub/inner", 100, 3);
  ASSERT_EQ(::chmod((tree + "/doc").c_str(), 0640), 0);
  ha::test::giveTreeTo(tree, ha::test::kOrdinaryUser);
  time_t t = 1500000000;
  for (const char* name : {"/doc", "/sub/inner", "/sub", ""}) setTime(tree + name, t += 100);

  auto [result, code] = copyByPath(tree, onXfs("dropbox"), "tree");
  EXPECT_EQ(result.find("8")->intValue(), 0) << result.describe();
  for (const char* name : {"", "/doc", "/sub", "/sub/inner"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lstatOf(onXfs("dropbox/tree") + name), lstatOf(tree + name));
    if (!fs::is_directory(tree + name)) {
      EXPECT_TRUE(contentOf(onXfs("dropbox/tree") + name) == contentOf(tree + name));
    }
  }
}

}  // namespace
