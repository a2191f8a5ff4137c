// labels: integration
// The aggregation task with its content hash over TCP against the agent binary, on a
// loop-mounted ext4 volume: begin (1207) and probes (1195). Counts, sizes and hashes are
// checked against a Python walk of the same items (tests/agent/content_hash_oracle.py:
// os.lstat, os.listdir and hashlib), written apart from the agent's code, and a tree
// copied to an xfs volume by 1175 against the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "support/test_paths.h"

namespace {

using ha::Bytes;
using ha::Value;
namespace fs = std::filesystem;

constexpr uint32_t kProbe = 1195, kBeginAggregation = 1207;

// The hash starts as an empty string, not "none", so that an oracle that printed nothing can be
// told from one that found nothing to hash.
struct Expected {
  uint64_t count = 0;
  uint64_t size = 0;
  std::string hash;  // hex, or "none"
};

// Two lowercase digits a byte, high half first, so 0xA5 becomes "a5": the text form in which the
// agent's raw hash is compared with the oracle's.
std::string hexOf(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// A missing key reads as -999, which equals none of the states, counts or sizes expected here, so
// an absent entry fails a comparison instead of passing as 0.
int64_t entry(const Value& reply, const char* key) {
  const Value* v = reply.find(key);
  return v ? v->longLongValue() : -999;
}
// Gives 0 both when there is no "err" entry and when that entry has no "c".
int64_t errorCode(const Value& reply) {
  const Value* err = reply.find("err");
  return err && err->find("c") ? err->find("c")->longLongValue() : 0;
}
// Answers the oracle's own word "none" when the entry is missing or is not data, so both sides
// compare as plain strings.
std::string hashOf(const Value& reply) {
  const Value* h = reply.find("hashValue");
  return h && h->isData() ? hexOf(h->dataValue()) : "none";
}

// A failed assertion leaves only this helper, and the caller goes on. The call acts on a link
// itself, and flags of 0 create the attribute or replace it.
void setAttribute(const std::string& path, const char* name, const Bytes& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}
// The temporary stream closes at the end of the statement, so the contents are in the file before
// the next step looks at it.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The volume: one top-level item for each case of the content hash, and a mixed tree.
struct AggregateTask : ha::test::FileCommandsOnExt4 {
  void prepare() override {
    writeFile(path("empty"), "");
    writeFile(path("ten"), "0123456789");
    // One byte more than 512 KiB (524288), so the second chunk holds a single byte. The pattern
    // steps by 7 and runs through all 256 byte values before it repeats.
    std::string big(524289, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
    writeFile(path("big"), big);
    fs::create_directory(path("emptyFolder"));
    fs::create_directory(path("ba"));
    // Written in the order b, a, so that a listing in order of creation would not already be the
    // sorted one.
    writeFile(path("ba/b"), "bee");
    writeFile(path("ba/a"), "ay");
    fs::create_directory(path("zeroFirst"));
    writeFile(path("zeroFirst/a"), "");
    writeFile(path("zeroFirst/b"), "full");
    writeFile(path("rsrcOnly"), "");
    setAttribute(path("rsrcOnly"), "user.com.apple.ResourceFork", Bytes(300, 0xA5));
    fs::create_directory(path("names"));
    // These two names sort differently by encoding. As UTF-8 bytes U+FF5E comes first (EF before
    // F0); as UTF-16 units U+1F600 does, since its first surrogate D83D is below FF5E. The test
    // expects the UTF-16 order.
    writeFile(path("names/\xEF\xBD\x9E"), "tilde");    // U+FF5E
    writeFile(path("names/\xF0\x9F\x98\x80"), "face");  // U+1F600
    fs::create_directories(path("mixed/sub/deeper"));
    fs::create_directory(path("mixed/hollow"));
    writeFile(path("mixed/forks"), "data part");
    setAttribute(path("mixed/forks"), "user.com.apple.ResourceFork", Bytes(70, 0x5A));
    // Longer than one 512 KiB chunk, so chaining within a file is also met inside a tree: 524288
    // bytes, then 75712.
    writeFile(path("mixed/sub/c"), std::string(600000, 'c'));
    writeFile(path("mixed/sub/deeper/d"), "dd");
    writeFile(path("mixed/sub/empty"), "");
    ASSERT_EQ(::symlink("forks", path("mixed/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("mixed/fifo").c_str(), 0644), 0);
    fs::create_directory(path("aliases"));
    writeFile(path("aliases/alias"), "points elsewhere");
    Bytes finderInfo(32, 0);
    // Bytes 8 and 9 hold the Finder flags with the high byte first, so 0x80 here sets flag 0x8000.
    finderInfo[8] = 0x80;  // the alias flag
    setAttribute(path("aliases/alias"), "user.com.apple.FinderInfo", finderInfo);
    writeFile(path("aliases/plain"), "plain");
  }

  // Begins an aggregation of `items` of `folder` (none: the volume's root).
  std::pair<Value, int32_t> begin(const std::vector<std::string>& items, Value::Dictionary arguments,
                                  std::optional<std::string> folder = std::nullopt) {
    Value names = Value::array();
    for (const auto& i : items) names.push(Value(i));
    // The value answered is the task's number, which the probes pass back unchanged; the code
    // tells only whether the task began.
    return ask(kBeginAggregation, args({Value(folder.value_or(path(""))), names, Value(std::move(arguments))}));
  }
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ask(kProbe, args({number, Value(std::move(arguments))}));
  }
  // Probes until the task has ended: the last reply and its code.
  std::pair<Value, int32_t> probeUntilEnded(const Value& number) {
    std::pair<Value, int32_t> answer;
    // State 1 means still running. Any other state ends the wait, even the -999 of a reply without
    // "stat". After 60 seconds the test is marked as failed, but the last reply is still returned.
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          // Kept outside the lambda, so the reply that ended the wait is the one returned and no
          // further probe is needed.
          answer = probe(number);
          return entry(answer.first, "stat") != 1;
        },
        60));
    return answer;
  }
  std::pair<Value, int32_t> aggregate(const std::vector<std::string>& items, bool noRsrc = false,
                                      bool noAlis = false) {
    auto [number, code] = begin(items, {{"calcHash", Value::boolean(true)},
                                        {"noRsrc", Value::boolean(noRsrc)},
                                        {"noAlis", Value::boolean(noAlis)}});
    // Not an ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(code, 0);
    return probeUntilEnded(number);
  }
  Expected oracle(const std::vector<std::string>& items, bool noRsrc = false, bool noAlis = false) {
    // Each path and name stands in single quotes, so a name containing one would break the
    // command. Both branches of the noAlis choice end with the quote that opens the volume's path.
    std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/content_hash_oracle.py' " +
                      (noRsrc ? "--no-rsrc " : "") + (noAlis ? "--no-alis '" : "'") + path("") + "'";
    for (const auto& i : items) cmd += " '" + i + "'";
    Expected e;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[256] = {};
      // One line with three fields, count, size and hash. If the script prints nothing, the
      // defaults stay and the empty hash gives the failure away.
      if (std::fgets(line, sizeof line, p)) std::istringstream(line) >> e.count >> e.size >> e.hash;
      ::pclose(p);
    }
    return e;
  }
};

TEST_F(AggregateTask, EachCaseMatchesThePythonChainAndAFinishedProbeRepeatsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    bool noRsrc;
    bool noAlis = false;
  } cases[] = {
      {"an empty file gives no hash", {"empty"}, false},
      {"10 bytes: one chunk behind 20 zeros", {"ten"}, false},
      {"524289 bytes: two chunks chained", {"big"}, false},
      {"an empty folder hashes \":empty:\"", {"emptyFolder"}, false},
      {"files b and a: a first", {"ba"}, false},
      {"an empty file sorted first: the next chain starts from zeros", {"zeroFirst"}, false},
      {"a resource fork alone is hashed", {"rsrcOnly"}, false},
      {"with noRsrc a resource fork alone gives no hash", {"rsrcOnly"}, true},
      {"U+1F600 sorts before U+FF5E", {"names"}, false},
      {"a tree with a link, a FIFO and both forks", {"mixed"}, false},
      {"several top-level items chain in the order given", {"ten", "ba", "empty", "big"}, false},
      {"an alias file is hashed like any file", {"aliases"}, false},
      {"with noAlis an alias file counts but is neither sized nor hashed", {"aliases"}, false, true},
  };
  for (const auto& c : cases) {
    const Expected want = oracle(c.items, c.noRsrc, c.noAlis);
    // Stops before the agent is asked, since a comparison with default zeros would only hide that
    // the script did not run.
    ASSERT_NE(want.hash, "") << c.what << ": the oracle gave nothing";
    auto [reply, code] = aggregate(c.items, c.noRsrc, c.noAlis);
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(entry(reply, "stat"), 10) << c.what;
    EXPECT_EQ(entry(reply, "count"), int64_t(want.count)) << c.what;
    EXPECT_EQ(entry(reply, "size"), int64_t(want.size)) << c.what;
    EXPECT_EQ(hashOf(reply), want.hash) << c.what;
    EXPECT_EQ(entry(reply, "prog"), 100) << c.what;
    EXPECT_TRUE(reply.find("pfDone") && reply.find("pfDone")->boolValue()) << c.what;
  }
  // The figures the oracle is trusted for.
  EXPECT_EQ(oracle({"empty"}).hash, "none");
  EXPECT_EQ(oracle({"rsrcOnly"}, true).hash, "none");
  EXPECT_EQ(oracle({"mixed"}).count, 9u) << "mixed, hollow, sub, deeper, forks, c, d, empty, link; no FIFO";
  // "plain" has 5 bytes; the 16 of "points elsewhere" are left out.
  EXPECT_EQ(oracle({"aliases"}, false, true).size, 5u) << "the plain file only";
  // The folder and both files: the alias still counts.
  EXPECT_EQ(oracle({"aliases"}, false, true).count, 3u);

  // Begun by hand because aggregate() keeps the task's number to itself, and the second probe
  // needs it.
  auto [number, code] = begin({"mixed"}, {{"calcHash", Value::boolean(true)}});
  ASSERT_EQ(code, 0);
  const auto first = probeUntilEnded(number);
  EXPECT_EQ(probe(number), first) << "a finished task answers the same summary again";
}

TEST_F(AggregateTask, WithoutCalcHashThereIsNoHashButTheSameTotals) {
  auto [number, code] = begin({"mixed"}, {});
  ASSERT_EQ(code, 0);
  auto [reply, finished] = probeUntilEnded(number);
  const Expected want = oracle({"mixed"});
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(entry(reply, "count"), int64_t(want.count));
  EXPECT_EQ(entry(reply, "size"), int64_t(want.size));
  // Looks for the key itself, as hashOf() would also say "none" for an entry of the wrong type.
  EXPECT_EQ(reply.find("hashValue"), nullptr);
}

TEST_F(AggregateTask, AMissingFirstNameFailsTheTaskWhileTheSecondIsCounted) {
  auto [reply, code] = aggregate({"missing", "ten"});
  const Expected want = oracle({"ten"});
  EXPECT_EQ(entry(reply, "stat"), -10);
  EXPECT_EQ(code, ha::kDarwinENOENT) << "the first item's error, not the second's success";
  EXPECT_EQ(errorCode(reply), ha::kDarwinENOENT);
  EXPECT_EQ(entry(reply, "count"), 1);
  EXPECT_EQ(entry(reply, "size"), 10);
  // The missing name leaves no trace in the chain: the hash is that of "ten" asked for alone.
  EXPECT_EQ(hashOf(reply), want.hash);
}

TEST_F(AggregateTask, ANameThatIsNotUtf8FailsItsFolder) {
  fs::create_directory(path("odd"));
  // The byte FF occurs nowhere in valid UTF-8. The folder's own name is fine, so the failure has
  // to come from what it contains.
  writeFile(path("odd/bad\xFF"), "x");
  auto [reply, code] = aggregate({"odd"});
  EXPECT_EQ(entry(reply, "stat"), -10);
  EXPECT_EQ(code, ha::kDarwinEILSEQ);
}

TEST_F(AggregateTask, DatesAreTheEarliestCreationAndTheLatestFileModification) {
  auto setTimes = [&](const std::string& name, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const int64_t base = 1'700'000'000;
  // The latest date that may count. The link (+900) and the folders hollow (+700), deeper (+600)
  // and sub (+500) are all later, so counting one of them by mistake would change the result.
  setTimes("ba/a", base + 100);
  setTimes("ba/b", base + 50);
  setTimes("ba", base + 10);
  setTimes("mixed/link", base + 900);  // a link's date never counts
  setTimes("mixed/forks", base + 20);
  setTimes("mixed/sub/c", base + 30);
  setTimes("mixed/sub/deeper/d", base + 40);
  setTimes("mixed/sub/empty", base + 45);
  setTimes("mixed/sub", base + 500);  // nor a folder's below the first item
  setTimes("mixed/sub/deeper", base + 600);
  setTimes("mixed/hollow", base + 700);
  setTimes("mixed", base + 1);
  // A stored creation date: 12 bytes, seconds since 1970 and nanoseconds, little-endian.
  Bytes created(12, 0);
  const int64_t early = 1'000'000'000;
  // Lowest byte first: 1000000000 is 3B9ACA00 in hex, stored as 00 CA 9A 3B and four zeros. The
  // last four bytes, the nanoseconds, stay zero.
  for (int i = 0; i < 8; ++i) created[size_t(i)] = uint8_t(early >> (8 * i));
  // Setting a "trusted." attribute needs CAP_SYS_ADMIN. It leaves the modification dates set above
  // as they are.
  setAttribute(path("mixed/sub/deeper/d"), "trusted.halvoagent.created", created);

  // The earliest creation lies in "mixed" and the latest modification in "ba", so both dates come
  // out right only if they are merged across the items.
  auto [reply, code] = aggregate({"mixed", "ba"});
  ASSERT_EQ(code, 0);
  const Value* c = reply.find("cTimestamp");
  const Value* m = reply.find("mTimestamp");
  ASSERT_TRUE(c && m);
  // Dates in a reply count from 2001, so 1000000000 arrives as 21692800 and the constant brings it
  // back to 1970.
  EXPECT_DOUBLE_EQ(c->dateValue() + ha::kSecondsFrom1970To2001, double(early));
  EXPECT_DOUBLE_EQ(m->dateValue() + ha::kSecondsFrom1970To2001, double(base + 100));
}

// The same agent with an xfs volume beside its ext4 one.
struct AggregateTaskBesideXfs : AggregateTask {
  // Empty until prepare() makes the volume.
  std::optional<ha::test::LoopVolume> xfs;
  void prepare() override {
    AggregateTask::prepare();
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
  }
};

TEST_F(AggregateTaskBesideXfs, ATreeCopiedToXfsBy1175AggregatesTheSame) {
  fs::create_directories(path("tree/sub"));
  // 1048580 bytes: two full 512 KiB chunks and a tail of 4.
  writeFile(path("tree/sub/large"), std::string(1 << 20, 'L') + "tail");
  writeFile(path("tree/sub/empty"), "");
  writeFile(path("tree/forks"), "data");
  setAttribute(path("tree/forks"), "user.com.apple.ResourceFork", Bytes(500, 0x3C));
  writeFile(path("tree/\xF0\x9F\x98\x80"), "face");
  ASSERT_EQ(::symlink("sub/large", path("tree/link").c_str()), 0);
  fs::create_directory(path("tree/hollow"));
  const std::string destination = xfs->mountPoint().string();
  // Fatal on failure, since the comparison below means nothing without the copy.
  ASSERT_EQ(ask(1175, args({Value(path("tree")), Value(destination), Value("tree"), Value::dictionary()})).second, 0);

  const Value::Dictionary hashing = {{"calcHash", Value::boolean(true)}};
  auto [source, sourceCode] = begin({"tree"}, hashing);
  // Begun before the first task is probed, so the agent has to keep the two numbers apart.
  auto [copy, copyCode] = begin({"tree"}, hashing, destination);
  ASSERT_EQ(sourceCode, 0);
  ASSERT_EQ(copyCode, 0);
  const Value here = probeUntilEnded(source).first, there = probeUntilEnded(copy).first;
  EXPECT_EQ(entry(here, "stat"), 10);
  EXPECT_EQ(entry(there, "stat"), 10);
  // tree, sub, large, empty, forks, the emoji file, link and hollow.
  EXPECT_EQ(entry(here, "count"), 8);
  EXPECT_EQ(entry(there, "count"), entry(here, "count"));
  EXPECT_EQ(entry(there, "size"), entry(here, "size"));
  // Two missing hashes would compare equal below, so a real one is required first.
  EXPECT_NE(hashOf(here), "none");
  EXPECT_EQ(hashOf(there), hashOf(here));
}

TEST_F(AggregateTask, AbortCancelsARunningHash) {
  // A sparse 4 GiB file: hashing it takes seconds, reading it no disk.
  fs::resize_file((std::ofstream(path("huge")), path("huge")), uintmax_t(4) << 30);
  auto [number, code] = begin({"huge"}, {{"calcHash", Value::boolean(true)}});
  ASSERT_EQ(code, 0);
  // The first probe already carries the abort, and its own reply must report the cancellation;
  // nothing waits for the task to wind down.
  auto [reply, aborted] = probe(number, {{"abort", Value::boolean(true)}});
  EXPECT_EQ(aborted, ha::kCocoaUserCancelledError);
  // State -10 is also that of an ordinary failure; only the error code marks a cancellation.
  EXPECT_EQ(entry(reply, "stat"), -10);
  EXPECT_EQ(errorCode(reply), ha::kCocoaUserCancelledError);
  EXPECT_FALSE(reply.find("pfDone")->boolValue());
  EXPECT_EQ(probe(number).second, ha::kCocoaUserCancelledError) << "it stays cancelled";
}

}  // namespace
