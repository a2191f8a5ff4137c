// labels: unit
// Attribute changes by path over an in-memory store: which changes decide the answer, their
// order, and what a missing item answers.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/attribute_changes.h"

using namespace ha;
using macfs::ItemKind;
using Changes = ops::AttributeChanges;

namespace {

// The manager is created without a store here. The store goes into each call instead, and its call
// log shows which changes were tried and in what order.
struct ChangeFixture : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  ChangeFixture() {
    store.add("/f", ItemKind::File);
    store.keepFinderInfo = true;
  }
  ops::Outcome<bool> change(const Changes& c, const std::string& path = "/f") {
    return ops::changeFileAttributes(*fm, store, c, path);
  }
};

TEST_F(ChangeFixture, AMissingItemAnswersNoWithItsErrnoWhateverTheChangesAre) {
  // The last entry asks for no change at all and still has to report the missing item.
  for (const Changes& c : {Changes{.permissions = 0644}, Changes{.ownerID = 501}, Changes{}}) {
    auto outcome = change(c, "/missing");
    EXPECT_FALSE(outcome.value);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(kDarwinENOENT));
  }
  // The answer comes before any write is tried.
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(ChangeFixture, AnUnlockComesFirstAndALockLastAroundTheOtherFirstGroupChanges) {
  // Starts locked and hidden, so the unlock has to clear one bit and keep the other.
  store.flagWords["/f"] = macfs::kUserImmutable | macfs::kUserHidden;
  EXPECT_TRUE(change({.permissions = 0600, .modified = macfs::Timestamp{100, 0}, .immutable = false}).value);
  // 32768 is the hidden bit alone, and 384 is 0600 in decimal. An immutable item refuses other
  // changes, which is why the unlock has to lead.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"chflags /f 32768", "chmod /f 384", "times /f"}));

  store.calls.clear();
  auto locked = change({.permissions = 0644, .extensionHidden = true, .immutable = true});
  EXPECT_TRUE(locked.value);
  EXPECT_EQ(locked.leaves, ops::LastError::code(0));
  // The lock adds 2 to the 32768 left by the first change, giving 32770. It comes last, since a
  // lock set earlier would block the changes after it.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"chmod /f 420", "finderinfo /f", "chflags /f 32770"}));
  EXPECT_EQ(store.finderInfos["/f"][9], ops::kFinderExtensionHidden);
}

TEST_F(ChangeFixture, AFirstGroupFailureAnswersNoAndStopsEverythingAfterIt) {
  store.refusedChanges = {"chmod"};
  auto outcome = change({.permissions = 0600, .modified = macfs::Timestamp{1, 0}, .created = macfs::Timestamp{1, 0},
                         .ownerID = 501});
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(kDarwinENOTSUP));
  // The log keeps the refused attempt itself. The times, creation date and owner were asked for
  // too, but are never reached.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"chmod /f 384"}));
}

TEST_F(ChangeFixture, LaterGroupsAreEachTriedAndTheirFailuresIgnored) {
  store.refusedChanges = {"created", "finderinfo"};
  // Two of these three changes are refused, yet all three appear in the log below and the answer
  // stays yes.
  auto outcome = change({.created = macfs::Timestamp{1, 0}, .creatorCode = 0x74747874, .ownerID = 501});
  EXPECT_TRUE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(0));
  // The owner alone changes: the group stays the item's own.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"created /f", "finderinfo /f", "lchown /f 501 0"}));
}

TEST_F(ChangeFixture, TypeAndCreatorCodesLandBigEndianInTheFinderInfo) {
  store.finderInfos["/f"][8] = 0x40;  // other Finder flags are kept
  // 0x54455854 is "TEXT" and 0x74747874 is "ttxt" in ASCII. The type takes bytes 0 to 3 and the
  // creator bytes 4 to 7.
  EXPECT_TRUE(change({.creatorCode = 0x74747874, .typeCode = 0x54455854}).value);
  const auto& info = store.finderInfos["/f"];
  EXPECT_EQ(std::string(info.begin(), info.begin() + 8), "TEXTttxt");
  // The codes stop at byte 7, so the flags that start at byte 8 must come through unchanged.
  EXPECT_EQ(info[8], 0x40);
}

}  // namespace
