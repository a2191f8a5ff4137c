// labels: unit concurrency
// Comparing forks, files and folders over real files: a destination that corrupts what it
// writes is caught by a verified copy and logged with the window around the first
// difference; a queued source read is waited for on every return; files and folders differ
// in the ways the comparison names.
#include "filemanager/copy/content_compare.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/fork_fixture.h"
#include "filemanager/console_capture.h"

using namespace ha;
using namespace ha::test;
namespace fs = std::filesystem;

namespace {

// Given to CopySides, it sets where the compared blocks begin: a fork of 2 * P + 100 bytes has
// blocks at 0, P and 2 * P, the last one 100 bytes long.
constexpr uint64_t P = 64 * 1024;

// Writes the bytes in the form of the log's data lines, with a space after every four: 01 02 03 04
// 05 becomes <01020304 05>. from + count must lie within bytes.
std::string hex(const std::string& bytes, size_t from, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < count; ++i) {
    if (i && i % 4 == 0) text += ' ';
    // char may be signed, and shifting a negative value would give a negative index into digits.
    const auto b = uint8_t(bytes[from + i]);
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text + ">";
}

// A missing prefix gives an empty string, so the caller's comparison fails with a readable message
// instead of taking text from a wrong position.
std::string afterPrefix(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  return at == std::string::npos ? std::string() : line.substr(at + prefix.size());
}

TEST(ContentCompare, AVerifiedCopyCatchesACorruptingDestinationAndShowsTheWindow) {
  struct Case {
    uint64_t size;
    uint64_t corruptAt;  // offset in the fork
    uint64_t blockOffset;
    size_t blockLength;
    size_t windowStart;  // in the block
    // The window holds 64 bytes and starts 32 before the difference, but stays inside the block.
    // At byte 1000 of a block it starts at 968. At byte 99 of the 100-byte block it would run past
    // the end, so it moves back to 100 - 64 = 36. At byte 5 it starts at 0, and a block of 40
    // bytes is shown whole.
    size_t windowLength;
  } cases[] = {
      {2 * P + 100, 5, 0, P, 0, 64},                  // within the first 32 bytes
      {2 * P + 100, P + 1000, P, P, 968, 64},         // 32 bytes before the difference
      {2 * P + 100, P - 1, 0, P, P - 64, 64},         // the block's last byte
      {2 * P + 100, 2 * P + 99, 2 * P, 100, 36, 64},  // the last, short block's last byte
      {40, 39, 0, 40, 0, 40},                         // a block shorter than the window
  };
  for (const auto& c : cases) {
    CopySides s(P);
    // The details of a mismatch are logged only while auditing is on; the next test covers the
    // other case.
    s.source->setAuditEnabled(true);
    // Damages the one write that covers the chosen offset. XOR with a value other than zero always
    // changes the byte, and applying it again to the source's bytes below gives what the
    // destination must hold.
    s.destinationStore->corruptWrite = [&](uint64_t offset, std::vector<uint8_t>& bytes) {
      if (c.corruptAt >= offset && c.corruptAt < offset + bytes.size()) bytes[c.corruptAt - offset] ^= 0x5A;
    };
    s.params.options.verifyCopy = 1;
    s.params.at.dataForkSize = c.size;
    const std::string source = patternBytes(c.size);
    writeFile(s.path("src"), source);
    // Made anew in each round, so the counts below include only this case's lines.
    ConsoleCapture console;
    const auto copied = VLCopyItemsForks(s.path("src"), s.path("dst"), s.params, false, true);
    EXPECT_EQ(copied.code(), -1403) << c.corruptAt;
    EXPECT_TRUE(copied.metDestination());
    std::string corrupted = source;
    corrupted[c.corruptAt] = char(corrupted[c.corruptAt] ^ 0x5A);

    const auto lines = console.linesContaining("<Error:> ");
    ASSERT_EQ(console.linesContaining("Data mismatch!").size(), 1u) << c.corruptAt;
    EXPECT_EQ(afterPrefix(console.linesContaining("Comparing block")[0], "Comparing block "),
              "(" + std::to_string(c.blockLength) + " bytes at block offset: " + std::to_string(c.blockOffset) + ")");
    // The logged position counts from the start of the block, not of the fork: a difference at P +
    // 1000 is reported as 1000.
    EXPECT_EQ(afterPrefix(console.linesContaining("Byte mismatch")[0], "Byte mismatch: "),
              std::to_string(c.corruptAt - c.blockOffset));
    EXPECT_EQ(afterPrefix(console.linesContaining("Src data")[0], "Src data: "),
              hex(source, c.blockOffset + c.windowStart, c.windowLength));
    EXPECT_EQ(afterPrefix(console.linesContaining("Dst data")[0], "Dst data: "),
              hex(corrupted, c.blockOffset + c.windowStart, c.windowLength));
  }
}

TEST(ContentCompare, ADifferenceIsNotLoggedWithoutAuditing) {
  CopySides s(P);
  writeFile(s.path("a"), patternBytes(P));
  std::string other = patternBytes(P);
  other[7] = 'x';
  writeFile(s.path("b"), other);
  ConsoleCapture console;
  // The comparison still fails with the same code; only the log lines are left out.
  EXPECT_EQ(VLCompareFork(s.path("a"), int64_t(P), s.path("b"), 0, "data", s.params).code(), -1403);
  EXPECT_TRUE(console.linesContaining("Data mismatch!").empty());
}

TEST(ContentCompare, EveryReturnWaitsForTheQueuedSourceRead) {
  // The destination fails while the source's slow read of the same block is queued.
  CopySides s(P);
  writeFile(s.path("a"), patternBytes(3 * P));
  writeFile(s.path("b"), patternBytes(3 * P));
  // Slow enough that the source's read of the second block is still under way when the
  // destination's read of it fails.
  s.sourceStore->transferDelay = std::chrono::milliseconds(200);
  s.destinationStore->failRead = [](uint64_t offset) { return offset == P ? 5 : 0; };
  const auto compared = VLCompareFork(s.path("a"), int64_t(3 * P), s.path("b"), 0, "data", s.params);
  EXPECT_EQ(compared.code(), -19);
  EXPECT_TRUE(compared.metDestination());
  EXPECT_FALSE(compared.metSource());
  // Both source reads, at 0 and at P, have ended by the time the call returns. Had it returned at
  // the destination's error without waiting, only the first would be counted.
  EXPECT_EQ(s.sourceStore->transfersFinished(), 2);
  // The source's reads went to the queue, the destination's stayed here.
  for (const auto& t : s.sourceStore->transfers()) EXPECT_NE(t.thread, std::this_thread::get_id());
  for (const auto& t : s.destinationStore->transfers()) EXPECT_EQ(t.thread, std::this_thread::get_id());
}

TEST(ContentCompare, ASourceReadErrorCountsOnlyAfterTheDestinationRead) {
  // The result is the same in both modes, but not the reads behind it. The source fails at P: read
  // synchronously, that ends the comparison after one destination block; queued, the destination
  // has also read its second block.
  for (const bool synchronous : {false, true}) {
    CopySides s(P);
    s.params.options.synchronousWrites = synchronous;
    writeFile(s.path("a"), patternBytes(2 * P));
    writeFile(s.path("b"), patternBytes(2 * P));
    s.sourceStore->failRead = [](uint64_t offset) { return offset == P ? 5 : 0; };
    const auto compared = VLCompareFork(s.path("a"), int64_t(2 * P), s.path("b"), 0, "data", s.params);
    EXPECT_EQ(compared.code(), -19);
    EXPECT_TRUE(compared.metSource());
    EXPECT_FALSE(compared.metDestination());
    // Queued, the source's failure is seen after the destination's block was read.
    EXPECT_EQ(s.destinationStore->transfers().size(), synchronous ? 1u : 2u);
  }
}

// Two trees side by side under one folder.
struct Trees {
  // Has to come before a and b, whose paths are built from its root.
  CopySides s{P};
  fs::path a = s.root / "a", b = s.root / "b";
  // Fills both folders alike, so a test needs to change only what it is about. "one" has 3 * P + 1
  // bytes, which leaves a single byte in its last block, and the link's text is relative and so
  // the same in both trees.
  Trees() {
    for (const auto& root : {a, b}) {
      fs::create_directories(root / "sub");
      writeFile(root / "one", patternBytes(3 * P + 1));
      writeFile(root / "sub" / "two", patternBytes(10));
      writeFile(root / "empty", "");
      fs::create_symlink("one", root / "link");
    }
  }
  ha::copy::CopyStatus compare() { return VLCompareItemTopLevel(a.string(), b.string(), s.params); }
};

TEST(ContentCompare, TreesDifferInTheWaysTheComparisonNames) {
  struct Case {
    const char* what;
    std::function<void(Trees&)> change;
    int32_t expected;
    // The flags tell which side lacks an entry: an extra one in the destination counts against the
    // source, a missing one against the destination. Differences between entries present on both
    // sides blame neither. The changed link text also has another length, yet it gives the code
    // for differing content and not the one for sizes.
    bool sourceFailed, destinationFailed;
  } cases[] = {
      {"equal", [](Trees&) {}, 0, false, false},
      {"an extra destination entry", [](Trees& t) { writeFile(t.b / "sub" / "extra", "x"); }, -43, true, false},
      {"a missing destination entry", [](Trees& t) { fs::remove(t.b / "sub" / "two"); }, -43, false, true},
      {"a folder where a file was",
       [](Trees& t) {
         fs::remove(t.b / "empty");
         fs::create_directory(t.b / "empty");
       },
       -208, false, false},
      {"sizes", [](Trees& t) { writeFile(t.b / "sub" / "two", patternBytes(11)); }, -39, false, false},
      {"the last byte",
       [](Trees& t) {
         std::string changed = patternBytes(3 * P + 1);
         changed.back() = char(changed.back() + 1);
         writeFile(t.b / "one", changed);
       },
       -1403, false, false},
      {"a link's text",
       [](Trees& t) {
         fs::remove(t.b / "link");
         fs::create_symlink("empty", t.b / "link");
       },
       -1403, false, false},
  };
  for (const auto& c : cases) {
    // New trees for every case, so that one change cannot carry over into the next.
    Trees t;
    c.change(t);
    const auto compared = t.compare();
    EXPECT_EQ(compared.code(), c.expected) << c.what;
    EXPECT_EQ(compared.metSource(), c.sourceFailed) << c.what;
    EXPECT_EQ(compared.metDestination(), c.destinationFailed) << c.what;
  }
}

TEST(ContentCompare, LinksAtTheTopCompareByTheirText) {
  Trees t;
  EXPECT_TRUE(VLCompareItemTopLevel((t.a / "link").string(), (t.b / "link").string(), t.s.params).ok());
  // A link is not followed: "link" leads to a file equal to b's "one", and still the two differ.
  const auto differ = VLCompareItemTopLevel((t.a / "link").string(), (t.b / "one").string(), t.s.params);
  EXPECT_EQ(differ.code(), -39);
  EXPECT_TRUE(differ.metSource());
  EXPECT_EQ(VLCompareItemTopLevel((t.a / "none").string(), (t.b / "one").string(), t.s.params).code(), -43);
}

TEST(ContentCompare, TwoManagersThatAggregateCompareContentHashes) {
  Trees t;
  // Both managers get the capability, because the hashes are compared only when each side can make
  // its own.
  for (auto& fm : {t.s.source, t.s.destination})
    fm->updateSettings(
        [](VLFileManager::Settings& st) { st.setCapability(Capability::supportsAggregateDiscreteTask, true); });
  EXPECT_EQ(t.compare().code(), 0);
  // Aggregated by both managers' tasks, not read fork by fork here.
  EXPECT_TRUE(t.s.sourceStore->transfers().empty());
  std::string changed = patternBytes(3 * P + 1);
  // The size stays the same, so only the content can give the change away.
  changed[P + 5] = char(changed[P + 5] + 1);
  writeFile(t.b / "one", changed);
  EXPECT_EQ(t.compare().code(), -1403);
  // One manager on both sides compares here, fork by fork.
  t.s.params.options.destinationManager = t.s.source;
  // The code is the same as before, so the reads now recorded in the source's store are what shows
  // that the other path was taken.
  EXPECT_EQ(t.compare().code(), -1403);
  EXPECT_FALSE(t.s.sourceStore->transfers().empty());
}

}  // namespace
