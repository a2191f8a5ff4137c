// labels: unit
// The path operations' logic over an in-memory store, and the edge that turns an
// operation's outcome into the last error and the audit lines.
#include <gtest/gtest.h>

#include "../console_capture.h"
#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/paths.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// Calls the existence and access operations directly on a MemoryStore whose failures are arranged
// beforehand, and compares both halves of each outcome: the value and the code it leaves. The
// store also counts look-ups and records calls, so the tests can check how often it was asked as
// well as what was answered. The edge tests go through ops::perform instead, which is given no
// store, so there the manager is created over the store under test.
struct ExistenceCase {
  const char* path;
  ops::ItemExistence found;
  int32_t code;
};

TEST(FileExists, DescribesTheItemItselfNotWhatALinkPointsTo) {
  test::MemoryStore store;
  store.add("/f", ItemKind::File).add("/d", ItemKind::Directory).add("/l", ItemKind::SymbolicLink);
  store.add("/dev/null", ItemKind::Other);
  auto fm = VLFileManager::create();
  // The three booleans of the expected answer stand for existing, being a folder and being a link,
  // as the rows show. A device such as /dev/null exists and is neither of the other two.
  for (auto [path, found, code] :
       {ExistenceCase{"/f", {true, false, false}, 0}, ExistenceCase{"/d", {true, true, false}, 0},
        ExistenceCase{"/l", {true, false, true}, 0}, ExistenceCase{"/dev/null", {true, false, false}, 0},
        ExistenceCase{"/missing", {false, false, false}, kDarwinENOENT}}) {
    auto outcome = ops::fileExistsAtPath(*fm, store, path);
    EXPECT_EQ(outcome.value, found) << path;
    EXPECT_EQ(outcome.leaves, ops::LastError::code(code)) << path;
  }
}

TEST(FileExists, AFailedLookUpIsMadeOnceMoreAndTheSecondAnswerDecides) {
  test::MemoryStore store;
  // One failure is queued: the first look-up meets EIO, the second finds the file, and the error
  // leaves no trace in the code.
  store.add("/f", ItemKind::File).failNext("/f", {kDarwinEIO});
  auto fm = VLFileManager::create();
  auto recovered = ops::fileExistsAtPath(*fm, store, "/f");
  EXPECT_TRUE(recovered.value.exists);
  EXPECT_EQ(recovered.leaves, ops::LastError::code(0));
  EXPECT_EQ(store.lookUps("/f"), 2);

  // With two failures queued the code left is the second one, EACCES, and not the EIO that came
  // first.
  store.failNext("/f", {kDarwinEIO, kDarwinEACCES});
  auto failed = ops::fileExistsAtPath(*fm, store, "/f");
  EXPECT_FALSE(failed.value.exists);
  EXPECT_EQ(failed.leaves, ops::LastError::code(kDarwinEACCES));
  // The count runs on from the first half of the test: two look-ups there and two here.
  EXPECT_EQ(store.lookUps("/f"), 4);
}

using AccessOperation = ops::Outcome<bool> (*)(VLFileManager&, macfs::Store&, const std::string&);
// The test kind has to be the one its operation asks the store about, since the refusals below are
// keyed by it.
struct AccessCase {
  const char* name;
  AccessOperation operation;
  macfs::AccessTest test;
};
const AccessCase kAccessTests[] = {
    {"readable", ops::isReadableFileAtPath, macfs::AccessTest::Read},
    {"writable", ops::isWritableFileAtPath, macfs::AccessTest::Write},
    {"executable", ops::isExecutableFileAtPath, macfs::AccessTest::Execute},
    {"deletable", ops::isDeletableFileAtPath, macfs::AccessTest::Delete},
};

TEST(AccessTests, AnOrdinaryUserIsAnsweredByTheKernelAndARefusalLeavesItsErrno) {
  auto fm = VLFileManager::create();
  for (const auto& [name, operation, test] : kAccessTests) {
    // A new store for each operation, so that neither refusals nor counts carry over from the one
    // before.
    test::MemoryStore store;
    store.add("/f", ItemKind::File).add("/locked", ItemKind::File);
    store.accessRefusals[{"/locked", test}] = kDarwinEACCES;
    auto allowed = operation(*fm, store, "/f");
    EXPECT_TRUE(allowed.value) << name;
    EXPECT_EQ(allowed.leaves, ops::LastError::code(0)) << name;
    auto refused = operation(*fm, store, "/locked");
    EXPECT_FALSE(refused.value) << name;
    EXPECT_EQ(refused.leaves, ops::LastError::code(kDarwinEACCES)) << name;
    auto missing = operation(*fm, store, "/missing");
    EXPECT_FALSE(missing.value) << name;
    EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT)) << name;
  }
}

TEST(AccessTests, RootMayReadWriteAndExecuteWhatExistsAndDeleteAnyPathUnasked) {
  auto fm = VLFileManager::create();
  for (const auto& [name, operation, test] : kAccessTests) {
    test::MemoryStore store;
    store.asRoot = true;
    // The link exists although its target does not, so a look-up that followed it would wrongly
    // answer ENOENT here.
    store.add("/mode000", ItemKind::File).addLink("/dangling", "/nowhere");
    // A refusal is arranged for root as well: if the operation did ask, the answer would be no and
    // the test would fail.
    store.accessRefusals[{"/mode000", test}] = kDarwinEACCES;
    // Deleting is the exception among the four: root is told yes without even a look-up, so a
    // missing path passes with code 0. The other three look the path up once and leave ENOENT.
    const bool deletable = test == macfs::AccessTest::Delete;
    for (const char* path : {"/mode000", "/dangling"}) {
      auto outcome = operation(*fm, store, path);
      EXPECT_TRUE(outcome.value) << name << " " << path;
      EXPECT_EQ(outcome.leaves, ops::LastError::code(0)) << name << " " << path;
    }
    auto missing = operation(*fm, store, "/missing");
    EXPECT_EQ(missing.value, deletable) << name;
    EXPECT_EQ(missing.leaves, ops::LastError::code(deletable ? 0 : kDarwinENOENT)) << name;
    EXPECT_TRUE(store.calls.empty()) << name << ": root asks the kernel nothing";
    EXPECT_EQ(store.lookUps("/missing"), deletable ? 0 : 1) << name;
  }
}

// The code travels back with the result.
TEST(OperationEdge, AnswersTheResultWithTheCodeTheOperationLeaves) {
  auto store = std::make_shared<test::MemoryStore>();
  store->add("/f", ItemKind::File);
  auto fm = VLFileManager::create(store);
  auto found = ops::perform(*fm, "fileExistsAtPath:", {}, ops::fileExistsAtPath, std::string("/f"));
  EXPECT_TRUE(found.value.exists);
  EXPECT_EQ(found.leaves, ops::LastError::code(0));
  auto missing = ops::perform(*fm, "fileExistsAtPath:", {}, ops::fileExistsAtPath, std::string("/x"));
  EXPECT_FALSE(missing.value.exists);
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));
}

TEST(OperationEdge, WritesEntryAndExitLinesWithTheCodeLeftAndTheResult) {
  test::ConsoleCapture log;
  auto store = std::make_shared<test::MemoryStore>();
  auto fm = VLFileManager::create(store);
  (void)ops::perform(*fm, "fileExistsAtPath:", {AuditArg::text("/quiet")}, ops::fileExistsAtPath, std::string("/quiet"));
  // Auditing is off until it is switched on, so the call above writes nothing and the two lines
  // counted further down belong to the second call alone.
  EXPECT_TRUE(log.linesContaining("<FMAudit>").empty());

  fm->setAuditEnabled(true);
  (void)ops::perform(*fm, "fileExistsAtPath:", {AuditArg::text("/x")}, ops::fileExistsAtPath, std::string("/x"));
  auto lines = log.linesContaining("<FMAudit>");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": fileExistsAtPath: \"/x\""), std::string::npos) << lines[0];
  // The 2 is ENOENT, the same code the operation leaves, and the exit line shows the existence
  // answer as a plain NO.
  EXPECT_NE(lines[1].find(": fileExistsAtPath: errcode: 2 result: NO"), std::string::npos) << lines[1];
}

}  // namespace
