// labels: unit
// The history queries over the in-memory store with a scripted journal: the tree's answers
// for every flag combination against a model of the rules (history_oracle.py), new bases and
// device resets, gaps above the monitored folder and references older than the journal,
// case, paths off the volume, and the archived form with its bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/archive/sequential_archive.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/volume_formats.h"
#include "filemanager/ops/history.h"
#include "support/temp_dir.h"
#include "../memory_store.h"
#include "history_model.h"

using namespace ha;
using macfs::HistoryRecord;

namespace {

constexpr const char* kDevice = "5A1E0C3B-7D4F-4E21-9B8A-0F6C2D1E3A45";
// A record with this flag marks a gap: changes at or beneath its path may have been missed.
constexpr uint32_t kRescan = 1;

// The volume at /vol as it is when the queries are built, and the script's changes.
const std::vector<std::string> kExisting = {
    "a",           "a/b",     "a/b/deep.txt", "a/renamed", "a/renamed/x", "c", "d", "d/e",
    "MixedCase",   "MixedCase/File.txt"};
// Each record is an ID, its flags and a path relative to the mount point. IDs run from 11 to 23,
// so a reference of 10 covers the whole script. Paths that are not in the list above, such as "t"
// or "phantom", count as gone when a query is built.
const std::vector<HistoryRecord> kScript = {
    {11, 0, "a/b/deep.txt"},       // a deep file written
    {12, 0, "a/old"},              // a folder renamed: its old name
    {13, 0, "a/renamed"},          // and its new one
    {14, 0, "t/x/y"},              // a tree deleted, deepest first
    {15, 0, "t/x"},
    {16, 0, "t"},
    {17, 0, "a/.cache"},           // made and removed
    {18, 0, "a/.cache"},
    {19, 0, "d/e"},                // chmod
    {20, 0, "phantom"},            // gone, at the root
    {21, kRescan, "c/sub"},        // a gap at a folder that is gone
    {22, 0, "MixedCase/File.txt"},
    {23, 0, "a/b/gone.tmp/inner"}, // beneath a vanished temporary folder
};
// Some paths only share leading text with real ones: "/vol2" with "/vol", "/vol/ab" with "/vol/a".
// They catch a prefix comparison that forgets the "/" boundary. Others differ only in case or lie
// below something that is a file in the script.
const std::vector<std::string> kTests = {
    "/vol",           "/vol/a",           "/vol/a/b",          "/vol/a/b/deep.txt", "/vol/a/b/other",
    "/vol/a/old",     "/vol/a/renamed",   "/vol/a/renamed/x",  "/vol/t",            "/vol/t/x",
    "/vol/t/x/y",     "/vol/a/.cache",    "/vol/a/.cache/z",   "/vol/d",            "/vol/d/e",
    "/vol/d/e/f",     "/vol/phantom",     "/vol/phantom/q",    "/vol/c",            "/vol/c/sub",
    "/vol/c/other/x", "/vol/mixedcase",   "/vol/MIXEDCASE/FILE.TXT", "/vol/MixedCase/File.txt", "/vol/MixedCase/other",
    "/volume2/a",     "/other",           "/vol2",             "/vol/zzz",          "/vol/a/bb",
    "/vol/ab",        "/vol/a/b/gone.tmp", "/vol/a/b/gone.tmp/inner", "/vol/a/renamed/x/y", "/vol/d/x",
    "/",              "/vol/a/b/deep.txt/x", "/vol/A",         "/vol/a/B",          "/vol/t/x/y/z"};

std::string upper(std::string s) {
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
using test::jsonList;
using test::quoted;

// The reference is the ID the caller last saw and oldest is the first one the journal still holds.
// A reference of 3 with oldest 8 therefore means that history was lost in between.
struct Case {
  std::string path;
  int64_t flags;
  bool caseSensitive;
  uint64_t reference;
  uint64_t oldest;
  std::vector<HistoryRecord> records;
};

// Tests call setVolume before creating queries. It replaces both the store and the manager, so an
// identifier should be used only with the volume it was created on.
struct HistoryOperations : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  test::TempDir dir;

  void setVolume(const Case& c) {
    store = std::make_shared<test::MemoryStore>();
    fm = VLFileManager::create(store);
    store->volumeMountPoint = "/vol";
    if (c.caseSensitive) store->volumeCapabilities = {{macfs::kCapCaseSensitive, macfs::kCapKnownMask}};
    store->add("/vol", macfs::ItemKind::Directory);
    for (const auto& p : kExisting) {
      // Every path goes in as a directory, even "a/b/deep.txt"; the fixture makes no distinction
      // of kind.
      store->add("/vol/" + p, macfs::ItemKind::Directory);
      // A volume that ignores case finds the item under the upper-cased name too.
      if (!c.caseSensitive) store->add("/vol/" + upper(p), macfs::ItemKind::Directory);
    }
    // The last ID is 30, beyond the newest record, so a test can tell the end of the journal from
    // the ID of the last change.
    store->history = macfs::HistorySpan{kDevice, c.oldest, 30, c.records};
  }

  // Gives only the identifier, which is empty when no query was made. Tests that check the
  // reported error call the operation directly.
  std::optional<std::string> create(const std::string& path, std::optional<std::string> device, uint64_t ref,
                                    int64_t flags = 0) {
    return ops::createFSQueryForPath(*fm, *store, path, device, ref, flags).value.identifier;
  }
  // The answer is -1 when the query can't tell, for instance for an unknown identifier or a path
  // outside its reach.
  int32_t at(const std::string& id, const std::string& path) {
    return ops::testFSQueryForChangeAtPath(*fm, *store, id, path).value.answer;
  }
  int32_t beneath(const std::string& id, const std::string& path) {
    return ops::testFSQueryForChangeBeneathPath(*fm, *store, id, path).value.answer;
  }
  // Dereferences the result without a check, so the identifier must name a query that still
  // exists.
  Value info(const std::string& id) { return *ops::getInfoForFSQuery(*fm, *store, id).value.value; }

  // The case for the model, as JSON.
  std::string modelCase(const Case& c) {
    std::vector<std::string> existing, records, tests;
    for (const auto& p : kExisting) existing.push_back(quoted(p));
    // The model receives no record IDs and so can't leave out records older than the reference.
    // Cases compared with it need all their records after the reference, as here with 11 and up
    // against 10 or 3.
    for (const auto& r : c.records) records.push_back("[" + std::to_string(r.flags) + "," + quoted(r.path) + "]");
    // Strings are quoted without escaping, so paths in these lists must not contain quotes or
    // backslashes.
    for (const auto& t : kTests) tests.push_back(quoted(t));
    std::ostringstream json;
    json << "{\"mountPoint\":\"/vol\",\"path\":" << quoted(c.path) << ",\"caseSensitive\":"
         << (c.caseSensitive ? "true" : "false") << ",\"flags\":" << c.flags << ",\"existing\":" << jsonList(existing)
         << ",\"records\":" << jsonList(records) << ",\"reference\":" << c.reference << ",\"oldest\":" << c.oldest
         << ",\"tests\":" << jsonList(tests) << "}";
    return json.str();
  }
};

TEST_F(HistoryOperations, TreeAnswersMatchTheModelForEveryFlagCombination) {
  std::vector<HistoryRecord> withGap = kScript;
  // The empty path is the mount point itself, so this gap lies above the monitored folder for the
  // "/vol/a" case and exactly at it for "/vol".
  withGap.push_back({24, kRescan, ""});  // an agent start: a gap at the root
  const std::vector<Case> cases = {
      {"/vol", 0, true, 10, 1, kScript},        {"/vol/a", 0, true, 10, 1, kScript},
      {"/vol/a/b", 0, true, 10, 1, kScript},    {"/vol", 0, false, 10, 1, kScript},
      {"/vol/a", 0, true, 10, 1, withGap},      {"/vol", 0, true, 10, 1, withGap},
      {"/vol/a", 0, true, 3, 8, kScript},  // older than the journal holds
  };
  std::vector<std::string> asked, answered, labels;
  for (const Case& base : cases)
    for (int64_t flags : {0, 4, 8, 12}) {
      Case c = base;
      c.flags = flags;
      // A fresh volume for each combination, so nothing from the previous query can influence the
      // next.
      setVolume(c);
      const auto id = create(c.path, kDevice, c.reference, flags);
      ASSERT_TRUE(id) << c.path;
      std::vector<std::string> answers;
      // No spaces are written because the comparison strips them from the model's output and then
      // matches text directly.
      for (const auto& t : kTests) answers.push_back("[" + std::to_string(at(*id, t)) + "," + std::to_string(beneath(*id, t)) + "]");
      asked.push_back(modelCase(c));
      answered.push_back(jsonList(answers));
      labels.push_back(c.path + " flags " + std::to_string(flags) + " case " + std::to_string(c.caseSensitive) +
                       " reference " + std::to_string(c.reference));
    }
  // The model runs once for all cases. Its output is cut by the length of each answer given here,
  // so if one answer has a different length, as -1 has against 1, later lines may differ too: read
  // the first difference first.
  const auto compared = test::compareWithModel((dir / "cases.json").string(), asked, answered, labels);
  EXPECT_EQ(compared.answered, compared.expected);
}

TEST_F(HistoryOperations, WithoutADeviceStringOrWithAnotherDeviceAQueryOnlyEstablishesANewBase) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  // No device string and a foreign one must act alike: IDs from another journal say nothing about
  // this one.
  for (const std::optional<std::string>& device : {std::optional<std::string>(), std::optional<std::string>("OTHER")}) {
    const auto id = create("/vol/a", device, 10);
    ASSERT_TRUE(id);
    // The file did change after reference 10, but without a matching device the query must not
    // claim to know it.
    EXPECT_EQ(at(*id, "/vol/a/b/deep.txt"), -1);
    EXPECT_EQ(beneath(*id, "/vol/a"), -1);
    const Value i = info(*id);
    // Both ends of the range are the journal's last ID, so a caller can keep 30 as its next
    // reference.
    EXPECT_EQ(i.find("sEventID")->unsignedLongLongValue(), 30u);
    EXPECT_EQ(i.find("lEventID")->unsignedLongLongValue(), 30u);
    // The current device is reported even when the caller passed another, which gives it the right
    // string to keep with that ID.
    EXPECT_EQ(i.find("devID")->stringValue(), kDevice);
    EXPECT_EQ(i.find("path")->stringValue(), "/vol/a");
    EXPECT_FALSE(i.find("evWrap")->boolValue());
  }
}

TEST_F(HistoryOperations, TheRangeRunsFromTheReferenceToTheLastIDAndAWrapStartsAtZero) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  // Reference 25 is past the last record, 23, but not past the last ID, 30, so the query is valid
  // and its range is 25 to 30.
  auto i = info(*create("/vol/d", kDevice, 25));  // nothing of the folder since
  EXPECT_EQ(i.find("sEventID")->unsignedLongLongValue(), 25u);
  EXPECT_EQ(i.find("lEventID")->unsignedLongLongValue(), 30u);
  EXPECT_TRUE(i.find("sEventID")->isUnsigned());
  // The caller saw up to 3 and the journal begins at 8, so IDs 4 to 7 can't be checked. The query
  // is marked as wrapped.
  setVolume({"/vol", 0, true, 3, 8, kScript});
  const auto id = create("/vol/d", kDevice, 3);
  i = info(*id);
  EXPECT_TRUE(i.find("evWrap")->boolValue());
  EXPECT_EQ(i.find("sEventID")->unsignedLongLongValue(), 0u);
  // The monitored folder is "/vol/d", yet a wrapped query reports a change for a path outside it
  // as well.
  EXPECT_EQ(at(*id, "/vol/c"), 1);
}

// IDs that went back (a store restored from a backup) cannot tell what changed; nor can a
// volume whose journal could not start.
TEST_F(HistoryOperations, AReferenceBeyondTheLastIDRescansEverythingAndAResetHistoryIsANewBase) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  // One past the last ID of 30 is enough to count as ahead.
  const auto ahead = create("/vol/a", kDevice, 31);
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(info(*ahead).find("evWrap")->boolValue());
  // The script never names "a/renamed/x", and "/vol/d" is outside the monitored folder; both still
  // answer 1 because everything must be scanned again.
  for (const char* p : {"/vol/a", "/vol/a/renamed/x", "/vol/d"}) EXPECT_EQ(at(*ahead, p), 1) << p;

  // This sets the journal's own reset flag, with the span still present. The manager is kept and
  // sees the change through the shared store.
  store->history->reset = true;
  store->history->lastID = 0;
  const auto reset = create("/vol/a", std::string(kDevice), 10);
  ASSERT_TRUE(reset);
  // A new base answers -1, not the 1 of a wrapped query, although the reference 10 is again beyond
  // the last ID, now 0. The reset is decided first.
  EXPECT_EQ(at(*reset, "/vol/a"), -1);
  EXPECT_EQ(beneath(*reset, "/vol"), -1);
  EXPECT_EQ(info(*reset).find("devID")->stringValue(), kDevice);
  EXPECT_EQ(info(*reset).find("sEventID")->unsignedLongLongValue(), 0u);
}

TEST_F(HistoryOperations, NoQueryWithoutAJournalAndNoneForAPathOffItsVolume) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  // This empties the optional, so the volume has no journal at all, unlike the reset flag in the
  // test above.
  store->history.reset();
  const auto query = ops::createFSQueryForPath(*fm, *store, "/vol/a", kDevice, 10, 0);
  EXPECT_FALSE(query.value.identifier);
  // The missing journal is not reported as an error: the last error is 0, and only the absent
  // identifier tells the caller.
  EXPECT_EQ(query.leaves, ops::LastError::code(0));
  EXPECT_EQ(at("no such query", "/vol/a"), -1);
  EXPECT_FALSE(ops::getInfoForFSQuery(*fm, *store, "no such query").value.value);
  EXPECT_FALSE(ops::retrieveRawFSQuery(*fm, *store, "no such query").value.value);
}

TEST_F(HistoryOperations, TrailingSlashesAndTheMountPointOfASubfolderQuery) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  const auto sub = create("/vol/a", kDevice, 10);
  EXPECT_EQ(at(*sub, "/vol"), -1);  // the mount point without its "/"
  EXPECT_EQ(at(*sub, "/vol/"), -1);
  // A trailing slash doesn't matter for an item below the monitored folder.
  EXPECT_EQ(at(*sub, "/vol/a/b/deep.txt/"), 1);
  const auto whole = create("/vol/", kDevice, 10, kQueryIgnoreRootPhantoms);
  // Only "d/e" changed, so the answer is 2 beneath "d" and 0 at "d" itself; the slash changes
  // neither.
  EXPECT_EQ(beneath(*whole, "/vol/d/"), 2);
  EXPECT_EQ(at(*whole, "/vol/d/"), 0);
  EXPECT_EQ(beneath(*whole, "/vol/"), 2);
  // The text begins with "/vol", but the path belongs to another place, so the query for the whole
  // volume can't answer.
  EXPECT_EQ(at(*whole, "/vol2/a"), -1);
}

TEST_F(HistoryOperations, DisposedQueriesAreGone) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  const auto id = create("/vol/a", kDevice, 10);
  EXPECT_TRUE(ops::disposeFSQuery(*fm, *store, id).value);
  // The identifier string is still at hand, but the query behind it is gone, so the answer is the
  // one for an unknown query. Disposing it again returns false without harm.
  EXPECT_EQ(at(*id, "/vol/a/b"), -1);
  EXPECT_FALSE(ops::disposeFSQuery(*fm, *store, id).value);
}

TEST_F(HistoryOperations, TheThreadedFormRunsTheSameCreationAndMakesNoQueryWithoutAPath) {
  setVolume({"/vol", 0, true, 10, 1, kScript});
  const CommandID command = ops::asyncCreateFSQueryForPath(*fm, "/vol/a", std::string(kDevice), 10, 0);
  // A command that started has a negative ID, so this check must come before its results are asked
  // for.
  ASSERT_LT(command, 0);
  // The test adds no wait of its own and relies on this call to give the finished command's
  // result.
  const Value result = fm->threadedCommands().results(command);
  ASSERT_TRUE(result.isString());
  // The result is the new query's identifier, and the direct calls on the same manager accept it.
  EXPECT_EQ(at(result.stringValue(), "/vol/a/b/deep.txt"), 1);
  const CommandID bare = ops::asyncCreateFSQueryForPath(*fm, std::nullopt, std::nullopt, 0, 0);
  EXPECT_LT(bare, 0);  // no path: the command ends well with no query
  EXPECT_TRUE(fm->threadedCommands().results(bare).isNull());
}

}  // namespace
