// labels: integration
// Collected information of a folder's contents (1068, 10682, 10681, 10683) over TCP against
// the agent binary, on loop-mounted ext4, xfs and btrfs volumes; the order checked against
// Python's os.listdir (tests/agent/collected_info_oracle.py).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/errors.h"
#include "collected_info_fixture.h"

namespace {

using ha::Value;
using namespace ha::test;

// Fixture for the folder collection commands, run once per file system named at the end. The tests
// rely on the exact names and sizes prepare() makes, so a new entry or another size there changes
// what they expect.
struct FolderContents : CollectedInfoCommands {
  // A parent stands before its children in the list, since mkdir makes one level at a time.
  // Viewer.app holds one file of 10 bytes and Doc.bundle two files of 3 + 2 = 5 bytes;
  // PackagesComeLastWithTheirTotals expects these totals.
  void prepare() override {
    for (const char* f : {"tree", "tree/plain", "tree/Viewer.app", "tree/Doc.bundle", "tree/a:b", "empty"})
      ASSERT_EQ(::mkdir(path(f).c_str(), 0755), 0) << f;
    writeFile(path("tree/file"), "hello");
    writeFile(path("tree/Viewer.app/binary"), "0123456789");
    writeFile(path("tree/Doc.bundle/one"), "abc");
    writeFile(path("tree/Doc.bundle/two"), "de");
    // The links lie beside "tree", not in it, so they add nothing to its listing. "to-dangling"
    // reaches the missing name through a second link.
    ASSERT_EQ(::symlink("tree", path("to-tree").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", path("to-dangling").c_str()), 0);
    // Gives "media" an entry, so that a collection of it that is let through has something to
    // count.
    std::filesystem::create_directories(agent.root.root() / "media/disk");
  }
  // The reference order: the oracle answers "count" and then "n0", "n1" and so on, read back by
  // index to keep the sequence. The path goes between single quotes and must hold none itself.
  std::vector<std::string> listdir(const std::string& p) {
    auto fields = oracle("listdir '" + p + "'");
    std::vector<std::string> names;
    for (int i = 0; i < std::stoi(fields["count"]); ++i) names.push_back(fields["n" + std::to_string(i)]);
    return names;
  }
  // An entry without "n" becomes "?", so the result keeps one name per entry and a comparison
  // fails instead of following a null pointer.
  static std::vector<std::string> namesOf(const Value& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries.arrayValue()) names.push_back(e.find("n") ? e.find("n")->stringValue() : "?");
    return names;
  }
  std::pair<Value, int32_t> collectFolder(const std::string& p, uint32_t f) {
    return ask(10682, args({Value(p), flags(f)}));
  }
};

TEST_P(FolderContents, OneEntryPerNameInTheFoldersOrder) {
  auto [entries, code] = collectFolder(path("tree"), 0);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(namesOf(entries), listdir(path("tree")));
  // With no flags an entry has exactly these five keys, packages included: the totals appear only
  // when asked for.
  for (const auto& e : entries.arrayValue()) EXPECT_EQ(keysOf(e), "c,f,n,p,s") << e.describe();
  // 1068 takes the bare path and must equal 10682 with flags 0, entry for entry.
  EXPECT_EQ(ask(1068, Value(path("tree"))).first, entries);
  EXPECT_EQ(ask(1068, Value(path("to-tree"))).first.count(), entries.count());
  // An empty folder answers an empty array, which differs from a refused folder: that one also has
  // code 0 but no array.
  EXPECT_EQ(ask(1068, Value(path("empty"))), std::make_pair(Value::array(), 0));
}

TEST_P(FolderContents, PackagesComeLastWithTheirTotals) {
  auto [entries, code] = collectFolder(path("tree"), 0x100);
  ASSERT_EQ(code, 0);
  std::vector<std::string> plain, packages;
  for (const auto& name : listdir(path("tree")))
    (name == "Viewer.app" || name == "Doc.bundle" ? packages : plain).push_back(name);
  // Packages move behind the rest, and both groups keep the listing's order among themselves.
  std::vector<std::string> want = plain;
  want.insert(want.end(), packages.begin(), packages.end());
  ASSERT_EQ(namesOf(entries), want);
  for (const auto& e : entries.arrayValue()) {
    const bool package = e.find("p")->boolValue();
    EXPECT_EQ(package, e.find("pv") != nullptr) << e.describe();
    if (!package) continue;
    const std::string name = e.find("n")->stringValue();
    // "ps" is the sum of the file sizes inside the package, "pv" the number of files.
    EXPECT_EQ(e.find("ps")->unsignedLongLongValue(), name == "Viewer.app" ? 10u : 5u) << name;
    EXPECT_EQ(e.find("pv")->unsignedLongLongValue(), name == "Viewer.app" ? 1u : 2u) << name;
    EXPECT_TRUE(e.find("pd")) << name;
  }

  // An application without totals stays in its place.
  auto noApps = collectFolder(path("tree"), 0x40000100).first;
  // With 0x40000000 added to 0x100, Viewer.app gets no totals and counts as an ordinary entry
  // here; only Doc.bundle moves to the end.
  std::vector<std::string> wantNoApps;
  for (const auto& name : listdir(path("tree")))
    if (name != "Doc.bundle") wantNoApps.push_back(name);
  wantNoApps.push_back("Doc.bundle");
  ASSERT_EQ(namesOf(noApps), wantNoApps);
  for (const auto& e : noApps.arrayValue())
    EXPECT_EQ(e.find("pv") != nullptr, e.find("n")->stringValue() == "Doc.bundle") << e.describe();
}

TEST_P(FolderContents, RefusedMissingAndSpecialFolders) {
  const std::string volumes = agent.root.root() / "media";
  // Code and array are checked apart, because a refusal can come with code 0: "media" and /proc
  // without 0x10000, and a plain file, give no array and no error. Only a path that leads to
  // nothing gives the not-found code.
  const struct {
    std::string path;
    uint32_t flags;
    int32_t code;
    bool answers;
  } cases[] = {
      {volumes, 0, 0, false},
      {volumes, 0x10000, 0, true},
      {"/proc", 0, 0, false},
      {"/proc", 0x10000, 0, true},
      {path("missing"), 0, ha::kFileNotFoundErr, false},
      {path("to-dangling"), 0, ha::kFileNotFoundErr, false},
      {path("tree/file"), 0, 0, false},
  };
  for (const auto& c : cases) {
    auto [entries, code] = collectFolder(c.path, c.flags);
    EXPECT_EQ(code, c.code) << c.path;
    EXPECT_EQ(entries.isArray(), c.answers) << c.path << " " << entries.describe();
    if (c.answers) {
      EXPECT_GT(entries.count(), 0u) << c.path;
    }
  }
}

TEST_P(FolderContents, ThreadedCollectionAnswersTheArray) {
  auto [status, code] = ask(10683, args({Value(path("tree")), flags(0x8)}));
  ASSERT_EQ(code, 0);
  std::vector<std::string> names;
  // Either outcome is valid: the collection is still running and "A" is the id to ask for it, or
  // it finished in time and "B" holds the array.
  if (status.find("8")->intValue() == 10102) {
    const auto id = status.find("A")->longLongValue();
    // The wait's own result is not checked; after a timeout the status is still 10102 and the next
    // line fails.
    waitUntil([&] { return ask(1000, Value(id)).first.intValue() != 10102; }, 60);
    EXPECT_EQ(ask(1000, Value(id)).first.intValue(), 0);
    names = namesOf(ask(1001, Value(id)).first);
  } else {
    EXPECT_EQ(status.find("8")->intValue(), 0);
    names = namesOf(*status.find("B"));
    EXPECT_TRUE(status.find("B")->arrayValue().front().find("bf"));
  }
  EXPECT_EQ(names, listdir(path("tree")));
  auto missing = ask(10681, Value(path("missing"))).first;
  EXPECT_EQ(keysOf(missing), "8") << missing.describe();
  // A reply without "8" counts as 0 here, so it fails the comparison instead of following a null
  // pointer.
  EXPECT_EQ(missing.find("8") ? missing.find("8")->intValue() : 0, ha::kFileNotFoundErr);
}

TEST_P(FolderContents, NamesThatAreNoTextAreLeftOutOfReplies) {
  ASSERT_EQ(::mkdir(path("mixed").c_str(), 0755), 0);
  writeFile(path("mixed/plain"), "");
  writeFile(path("mixed/caf\xE9"), "");  // Latin-1, not UTF-8
  // The unreadable name costs only its own entry: the code stays 0 and the other file is still
  // listed.
  auto [entries, code] = collectFolder(path("mixed"), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(namesOf(entries), std::vector<std::string>{"plain"});
}

// The folder's entries are read ahead on a thread of their own and by the session's thread
// while it would wait, their references made from handles read with their facts, and held in
// memory earlier collections used: each entry is still what the one-item collection gives
// for the item, collection after collection.
TEST_P(FolderContents, EachEntryIsWhatTheOneItemCollectionGives) {
  ASSERT_EQ(::mkdir(path("rich").c_str(), 0755), 0);
  for (int i = 0; i < 300; ++i) writeFile(path("rich/f" + std::to_string(i)), std::to_string(i));
  writeFile(path("rich/noted"), "x");
  setAttribute(path("rich/noted"), "note", std::string(40, 'n'));
  setAttribute(path("rich/noted"), "tiny", "t");
  writeFile(path("rich/locked"), "x");
  // An immutable file cannot be unlinked, even by root, so the attribute is taken off again at the
  // end of the test.
  ASSERT_EQ(std::system(("chattr +i '" + path("rich/locked") + "'").c_str()), 0);
  writeFile(path("rich/shared"), "x");
  ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + path("rich/shared") + "'").c_str()), 0);
  ASSERT_EQ(::mkdir(path("rich/folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("f1", path("rich/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("rich/dangling").c_str()), 0);
  // A hard link: two entries share one inode, whose link count is 2.
  ASSERT_EQ(::link(path("rich/f2").c_str(), path("rich/f2 again").c_str()), 0);
  // Finder info and a resource fork, a plain file whose Finder info says link ('slnk', alias
  // flag), the longest name and one beyond ASCII.
  writeFile(path("rich/typed"), "x");
  setAttribute(path("rich/typed"), "com.apple.FinderInfo", std::string("TEXTttxt") + std::string(24, '\0'));
  setAttribute(path("rich/typed"), "com.apple.ResourceFork", std::string(300, 'r'));
  writeFile(path("rich/not a link"), "x");
  // The length 10 is given because the literal ends in a zero byte, at which the string would
  // otherwise stop. 10 + 22 makes 32 bytes, as 8 + 24 does above.
  setAttribute(path("rich/not a link"), "com.apple.FinderInfo",
               std::string("slnkrhap\x80\x00", 10) + std::string(22, '\0'));
  writeFile(path("rich/" + std::string(255, 'L')), "x");
  writeFile(path("rich/Unicod\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"), "x");
  // Reading a link's text stamps its access time once (relatime) whoever reads it, and
  // anything on the machine may, between the listing and the one-item collection: the
  // links are read first, until the stamp has moved past their making (a clock tick).
  for (const char* link : {"rich/link", "rich/dangling"}) {
    ASSERT_TRUE(waitUntil(
        [&] {
          char text[64];
          struct stat st {};
          (void)::readlink(path(link).c_str(), text, sizeof text);
          // lstat looks at the link itself, which also works for the dangling one. Seconds are
          // compared first, and nanoseconds only when they are equal.
          return ::lstat(path(link).c_str(), &st) == 0 &&
                 (st.st_atim.tv_sec > st.st_mtim.tv_sec ||
                  (st.st_atim.tv_sec == st.st_mtim.tv_sec && st.st_atim.tv_nsec > st.st_mtim.tv_nsec));
        },
        30))
        << link;
  }
  for (uint32_t f : {0u, 0x22u}) {
    // The second round is the one that runs on memory an earlier collection has used.
    for (int round = 0; round < 2; ++round) {
      auto [entries, code] = collectFolder(path("rich"), f);
      ASSERT_EQ(code, 0) << f;
      // 300 numbered files and the 11 entries made after them, the second name of "f2" among them.
      ASSERT_EQ(entries.count(), 311u);
      for (const auto& e : entries.arrayValue()) {
        const std::string name = e.find("n")->stringValue();
        const Value one = collect(path("rich/" + name), f).first;
        EXPECT_TRUE(e == one) << std::hex << f << " " << name << ": " << e.describe() << " vs " << one.describe();
      }
    }
  }
  ASSERT_EQ(std::system(("chattr -i '" + path("rich/locked") + "'").c_str()), 0);
}

// The six tests above run on each of the three file systems, 18 runs in all.
INSTANTIATE_TEST_SUITE_P(Volumes, FolderContents, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
