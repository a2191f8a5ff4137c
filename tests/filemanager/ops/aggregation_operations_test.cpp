// labels: unit
// The logic of folder aggregation over the in-memory store: what each walker counts and
// sizes, the folder's own date, resource forks left out, aborts, a long chain of folders,
// and the package cache's keys (the oracle: Python's hashlib).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "filemanager/memory_store.h"
#include "filemanager/ops/aggregation.h"

using namespace ha;
using namespace ha::ops;
using macfs::ItemKind;

namespace {

// Bytes 0 to 3 take the type, without the terminator that makes the parameter five long, and bytes
// 8 and 9 take the flags, high byte first. Flags of 0x8000 give 0x80 and 0x00.
macfs::FinderInfo finderInfo(const char type[5], uint16_t flags) {
  macfs::FinderInfo f{};
  std::copy(type, type + 4, f.begin());
  f[8] = uint8_t(flags >> 8);
  f[9] = uint8_t(flags);
  return f;
}

// Stored times count from 1970 while the totals' dates count from 2001, so each expected date
// passes through here.
double since2001(int64_t unixSeconds) { return double(unixSeconds) - kSecondsFrom1970To2001; }

struct Aggregation : ::testing::Test {
  // Declared before the manager, because members are initialised in order and the manager is
  // created from this store.
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);

  // A file of `size` bytes modified at `mtime` (seconds since 1970).
  void file(const std::string& path, uint64_t size, int64_t mtime, ItemKind kind = ItemKind::File,
            uint32_t type = 0100000) {
    store->add(path, kind);
    store->status(path).size = size;
    // The file type bits join fixed 0644 permissions. The default type is a regular file, and a
    // caller that passes another kind has to pass matching type bits as well.
    store->status(path).mode = type | 0644;
    store->status(path).modified = {mtime, 0};
  }
  void folder(const std::string& path, int64_t mtime) {
    store->add(path, ItemKind::Directory);
    store->status(path).mode = 040755;
    store->status(path).modified = {mtime, 0};
  }
  // Finder info both as the metadata layer reads it and as the client's attribute.
  void finder(const std::string& path, const char type[5], uint16_t flags) {
    store->finderInfos[path] = finderInfo(type, flags);
    auto f = finderInfo(type, flags);
    store->attributes[path].push_back({"com.apple.FinderInfo", Bytes(f.begin(), f.end())});
  }
  // Zero selects the main walker again, so a test can switch walkers on one manager within a loop.
  void altBehaviors(uint64_t bits) {
    fm->updateSettings([bits](VLFileManager::Settings& s) { s.setAltAPIBehaviors(bits); });
  }
  Outcome<AggregateTotals> byPath(const std::string& path) { return aggregateFolderAtNSPath(*fm, *store, path); }
};

// /t (1000)        files: a 10 (1100, fork 5), fifo 3 (1200), alias 'alis' 7 (9000),
//                  flagged 8 (9001), slnk-typed 4 (1300), link (9002); sub (1400) holding
//                  b 20 (1500); empty (1050).
struct AggregationTree : Aggregation {
  void SetUp() override {
    store->add("/", ItemKind::Directory);
    folder("/t", 1000);
    file("/t/a", 10, 1100);
    // The fork is kept apart from the status size, so this file adds 15 bytes with forks and 10
    // without.
    store->resourceForks["/t/a"] = 5;
    file("/t/fifo", 3, 1200, ItemKind::Other, 0010000);
    file("/t/alias", 7, 9000);
    finder("/t/alias", "alis", 0);
    file("/t/flagged", 8, 9001);
    // An ordinary type with only the flag set, where the alias above has only the type. Each of
    // the two marks must be enough by itself to leave a file out.
    finder("/t/flagged", "TEXT", 0x8000);
    file("/t/slnk", 4, 1300);
    finder("/t/slnk", "slnk", 0);
    store->addLink("/t/link", "a");
    // The newest time in the tree. A walker that counted the link would show it in the date as
    // well as in the valence.
    store->status("/t/link").modified = {9002, 0};
    folder("/t/sub", 1400);
    file("/t/sub/b", 20, 1500);
    folder("/t/empty", 1050);
  }
};

// Runs the same tree through each walker and fork setting. With forks, the main walker gives 10 +
// 5 + 3 + 4 + 20 = 42 bytes and 4 files + 2 folders = 6. The alternate drops the FIFO's 3 bytes
// and its one item, which gives 39 and 5.
TEST_F(AggregationTree, EachWalkerCountsAndSizesByItsOwnRule) {
  struct Case {
    const char* what;
    uint64_t alt;
    bool ignoreForks;
    uint64_t size;
    uint32_t valence;
  } cases[] = {
      // main: a, fifo, slnk-typed file (its type is no link's), b; two folders
      {"main", 0, false, 10 + 5 + 3 + 4 + 20, 4 + 2},
      {"main without forks", 0, true, 10 + 3 + 4 + 20, 4 + 2},
      // alternate: regular files only, the FIFO left out
      {"alternate", kAltAggregateByPath, false, 10 + 5 + 4 + 20, 3 + 2},
      {"alternate by status", kAltAggregateByPath | kAltAggregateByStatus, false, 10 + 5 + 4 + 20, 3 + 2},
      {"alternate by status without forks", kAltAggregateByPath | kAltAggregateByStatus, true, 10 + 4 + 20, 3 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    altBehaviors(c.alt);
    // Set again for each row, since the manager and its settings outlive a pass.
    fm->updateSettings([&](VLFileManager::Settings& s) { s.ignoreResourceForks = c.ignoreForks; });
    auto t = byPath("/t");
    EXPECT_EQ(t.leaves, LastError::code(0));
    ASSERT_TRUE(t.value.ok);
    EXPECT_EQ(t.value.size, c.size);
    EXPECT_EQ(t.value.valence, c.valence);
    // The latest date of a counted item or folder; the aliases and the link are newer.
    ASSERT_TRUE(t.value.date);
    // This is b's time. It lies two levels down, so the date has to travel up from sub, whose own
    // time is only 1400.
    EXPECT_NEAR(*t.value.date, since2001(1500), 1e-3);
  }
}

TEST_F(Aggregation, AnEmptyFolderGivesItsOwnDateAndNothingElse) {
  store->add("/", ItemKind::Directory);
  folder("/e", 4242);
  // Both walkers must agree here, so the expectations don't depend on the bits.
  for (uint64_t alt : {uint64_t(0), kAltAggregateByPath}) {
    altBehaviors(alt);
    auto t = byPath("/e");
    ASSERT_TRUE(t.value.ok) << alt;
    EXPECT_NEAR(*t.value.date, since2001(4242), 1e-3);
    EXPECT_EQ(t.value.size, 0u);
    EXPECT_EQ(t.value.valence, 0u);
  }
}

// Covers three ways to get no totals: a null reference, a path that isn't there and an abort.
TEST_F(AggregationTree, AbortsAndMissingFoldersFailWithoutTotals) {
  EXPECT_EQ(aggregateFolder(*fm, *store, macfs::ItemRef{}, 0).leaves, LastError::code(kParamErr));
  EXPECT_FALSE(byPath("/missing").value.ok);
  // The flag stays set for both passes below, so each walker has to notice it for itself.
  fm->updateSettings([](VLFileManager::Settings& s) { s.abortAggregation = true; });
  for (uint64_t alt : {uint64_t(0), kAltAggregateByPath}) {
    altBehaviors(alt);
    auto t = byPath("/t");
    EXPECT_FALSE(t.value.ok);
    // A walk that was cut short must not hand out the date it had reached so far.
    EXPECT_FALSE(t.value.date);
    EXPECT_EQ(t.leaves, LastError::code(kUserCanceledErr)) << alt;
  }
  // Each level entered has to be left again on the abort path too, or the count would stay raised
  // for later walks on this manager.
  EXPECT_EQ(fm->aggregationDepth().load(), 0);
}

TEST_F(Aggregation, AChainOfAThousandFoldersCountsEachLevelOnceAndLeavesNoDepthBehind) {
  store->add("/", ItemKind::Directory);
  std::string path = "/deep";
  folder(path, 1);
  // The append changes the path itself, so each pass makes a folder inside the one before:
  // /deep/d, then /deep/d/d, down to a thousand levels.
  for (int i = 0; i < 1000; ++i) folder(path += "/d", 2);
  for (uint64_t alt : {uint64_t(0), kAltAggregateByPath}) {
    altBehaviors(alt);
    auto t = byPath("/deep");
    ASSERT_TRUE(t.value.ok) << alt;
    // The starting folder isn't part of its own count, so the thousand folders below it give
    // exactly 1000.
    EXPECT_EQ(t.value.valence, 1000u);
  }
  EXPECT_EQ(fm->aggregationDepth().load(), 0);
}

// The sign of the ID tells how the command went: below zero for a finished walk, above zero for
// one that ended with an error, and zero when the request was refused.
TEST_F(AggregationTree, TheThreadedFormAnswersTheTotalsAndRefusesTheNullReference) {
  const CommandID id = asyncAggregateFolder(*fm, *store->referenceForPath("/t")).value;
  ASSERT_LT(id, 0);
  const Value r = fm->threadedCommands().results(id);
  EXPECT_EQ(r.find("r")->boolValue(), true);
  // The same 42 bytes and 6 items that the main walker gives by path with forks counted.
  EXPECT_EQ(r.find("rSize")->unsignedLongLongValue(), 42u);
  EXPECT_EQ(r.find("rCount")->unsignedLongLongValue(), 6u);
  EXPECT_NEAR(r.find("rDate")->dateValue(), since2001(1500), 1e-3);

  const auto refused = asyncAggregateFolder(*fm, macfs::ItemRef{});
  EXPECT_EQ(refused.value, 0);
  EXPECT_EQ(refused.leaves, ops::LastError::code(kParamErr));

  const CommandID failed = asyncAggregateFolder(*fm, *store->referenceForPath("/t/a")).value;
  ASSERT_GT(failed, 0);  // a file is no folder: ended with an error
  // A failed command answers only "r", with no size, count or date that could be taken for real
  // totals.
  EXPECT_EQ(fm->threadedCommands().results(failed), Value::dictionary({{"r", Value::boolean(false)}}));
  EXPECT_NE(fm->threadedCommands().status(failed), 0);
  // The worker without its arguments.
  EXPECT_EQ(aggregateFolderThreadedCommand(*fm, 0, {}).code, kParamErr);
}

// Asks Python for the digest, so the expected keys don't come from the code under test. The text
// travels as hex digits, which keeps quotes and non-ASCII bytes away from the shell. If Python
// can't be run the result is empty and the comparison fails.
std::string pythonSha1Upper(const std::string& text) {
  std::string hex;
  // Unsigned, so that a byte such as 0xC3 prints as "c3" and isn't sign-extended to a longer
  // number.
  for (unsigned char c : text) {
    // Two digits and the terminator.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string cmd = std::string(HA_PYTHON) +
                          " -c 'import hashlib,sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1]).decode().encode())"
                          ".hexdigest().upper())' '" + hex + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[128];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  // Python's print ends the digest with a newline, which is no part of the key.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PackageAggregationCache, KeysAreTheUpperCaseSha1OfThePathAndEntriesComeAndGo) {
  auto fm = VLFileManager::create(std::make_shared<test::MemoryStore>());
  auto& cache = fm->packageAggregationCache();
  // Plain ASCII, a path whose UTF-8 form is longer than its character count, and the empty path.
  const std::string paths[] = {"/Applications/Mail.app", "/Users/zoë/Bündel.pkg", ""};
  for (const auto& p : paths) EXPECT_EQ(PackageAggregationCache::keyForPath(p), pythonSha1Upper(p)) << p;

  // A size of 2 to the 40th doesn't fit in 32 bits, so a narrowed value would show up below.
  cache.updateCachedPackage(paths[0], 100.5, 1ull << 40, 7);
  cache.updateCachedPackage(paths[1], 200.0, 3, 1);
  const auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Looked up under Python's digest, which ties the stored key to the path as well as to
  // keyForPath.
  const Value& entry = entries.at(pythonSha1Upper(paths[0]));
  EXPECT_EQ(entry.find("d")->dateValue(), 100.5);
  EXPECT_EQ(entry.find("s")->unsignedLongLongValue(), 1ull << 40);
  EXPECT_EQ(entry.find("c")->unsignedLongLongValue(), 7u);

  // Removing one package must leave the other in place. Only the full clear that follows empties
  // the cache.
  cache.clearCachedPackage(paths[0]);
  EXPECT_FALSE(cache.cachedPackage(paths[0]));
  EXPECT_TRUE(cache.cachedPackage(paths[1]));
  cache.clearPackageAggregationCache();
  EXPECT_TRUE(cache.entries().empty());
}

}  // namespace
