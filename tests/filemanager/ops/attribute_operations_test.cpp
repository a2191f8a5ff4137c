// labels: unit
// The logic of the extended-attribute, ACL, comment and tag operations over an in-memory
// store: the exclude list, replace-all that puts the old set back when a write fails, the
// codes each leaves, and comments and tags kept as property lists in attributes.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "base/errors.h"
#include "base/plist.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"

using namespace ha;
using macfs::ItemKind;
using ops::LastError;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct AttributeOperations : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  void SetUp() override { store.add("/f", ItemKind::File).add("/d", ItemKind::Directory); }
  // Appends in the order given and doesn't look for a name that is already there, so giving the
  // same name twice would leave two entries.
  void give(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> attrs) {
    for (const auto& [name, value] : attrs) store.attributes[path].emplace_back(name, bytes(value));
  }
  // Returns a copy, so what a test holds doesn't follow later changes to the store.
  std::vector<std::pair<std::string, Bytes>> attributesOf(const std::string& path) { return store.attributes[path]; }
};

// Finder info is the only attribute at first. With the exclude list the item therefore seems to
// have none, and without it there is one.
TEST_F(AttributeOperations, TheExcludeListHidesFinderInfoAndResourceForkFromWholeSetReads) {
  give("/f", {{"com.apple.FinderInfo", std::string(32, 'i')}});
  struct Case {
    bool useExcludeList;
    bool exists;
    size_t entries;
  } cases[] = {{true, false, 0}, {false, true, 1}};
  for (const auto& c : cases) {
    auto exists = ops::doExtendedAttributesExistAtPath(*fm, store, "/f", c.useExcludeList);
    EXPECT_EQ(exists.value, c.exists);
    EXPECT_EQ(exists.leaves, LastError::code(0));
    auto all = ops::getExtendedAttributesAtPath(*fm, store, "/f", c.useExcludeList);
    // No set and an empty set both count as 0 here.
    EXPECT_EQ(all.value.set ? all.value.set->size() : 0, c.entries);
    EXPECT_EQ(all.leaves, LastError::code(0));
  }
  // Added to the Finder info from above, so two of the four names are now excluded ones.
  give("/f", {{"a", "1"}, {"com.apple.ResourceFork", "rsrc"}, {"b", "22"}});
  auto all = ops::getExtendedAttributesAtPath(*fm, store, "/f", true);
  EXPECT_EQ(all.value.set, (ops::AttributeSet{{"a", bytes("1")}, {"b", bytes("22")}}));
}

TEST_F(AttributeOperations, WholeSetReadsAnswerNothingRatherThanAPartOfTheSet) {
  EXPECT_EQ(ops::getExtendedAttributesAtPath(*fm, store, "/missing", false).leaves, LastError::code(kDarwinENOENT));
  EXPECT_FALSE(ops::getExtendedAttributesAtPath(*fm, store, "/missing", false).value.set);
  auto none = ops::doExtendedAttributesExistAtPath(*fm, store, "/missing", false);
  EXPECT_FALSE(none.value);
  EXPECT_EQ(none.leaves, LastError::code(kDarwinENOENT));
  // This folder exists but has no attributes, and that too reads as no set, not as an empty one.
  EXPECT_FALSE(ops::getExtendedAttributesAtPath(*fm, store, "/d", false).value.set);
}

TEST_F(AttributeOperations, SingleAttributesAreWrittenReadAndRemoved) {
  EXPECT_TRUE(ops::setExtendedAttributeNamed(*fm, store, "x", "/f", bytes("value")).value);
  auto read = ops::getExtendedAttributeNamed(*fm, store, "x", "/f");
  EXPECT_EQ(read.value.value, bytes("value"));
  EXPECT_EQ(read.leaves, LastError::code(0));
  // An empty value reads as nil leaving 0; nil as the new value removes.
  ASSERT_TRUE(ops::setExtendedAttributeNamed(*fm, store, "empty", "/f", Bytes{}).value);
  EXPECT_EQ(ops::getExtendedAttributeNamed(*fm, store, "empty", "/f").value.value, std::nullopt);
  EXPECT_EQ(ops::getExtendedAttributeNamed(*fm, store, "empty", "/f").leaves, LastError::code(0));
  EXPECT_TRUE(ops::setExtendedAttributeNamed(*fm, store, "x", "/f", std::nullopt).value);
  // The line above already removed "x", so a second removal finds nothing and says so with
  // ENOATTR.
  auto again = ops::removeExtendedAttributeNamed(*fm, store, "x", "/f");
  EXPECT_FALSE(again.value);
  EXPECT_EQ(again.leaves, LastError::code(kDarwinENOATTR));
  EXPECT_EQ(ops::getExtendedAttributeNamed(*fm, store, "x", "/f").leaves, LastError::code(kDarwinENOATTR));
}

TEST_F(AttributeOperations, ReplacingAllKeepsTheExcludedNamesUnlessTheSetHoldsThem) {
  give("/f", {{"old", "1"}, {"com.apple.FinderInfo", "info"}, {"com.apple.ResourceFork", "rsrc"}});
  // Nil stands for an empty set: "old" goes, while the two excluded names stay because the set
  // doesn't mention them.
  auto emptied = ops::setExtendedAttributes(*fm, store, Value(), "/f");
  EXPECT_TRUE(emptied.value);
  EXPECT_EQ(emptied.leaves, LastError::code(0));
  EXPECT_EQ(attributesOf("/f").size(), 2u);

  // Naming an excluded attribute in the set replaces it. The resource fork isn't named and keeps
  // its old value.
  Value::Dictionary set{{"new", Value(bytes("2"))}, {"com.apple.FinderInfo", Value(bytes("other"))}};
  EXPECT_TRUE(ops::setExtendedAttributes(*fm, store, Value(set), "/f").value);
  auto all = ops::getExtendedAttributesAtPath(*fm, store, "/f", false).value.set;
  EXPECT_EQ(all, (ops::AttributeSet{{"com.apple.FinderInfo", bytes("other")},
                                    {"com.apple.ResourceFork", bytes("rsrc")},
                                    {"new", bytes("2")}}));
}

// Replacing everything must work as a whole or not at all, even when it breaks off midway.
TEST_F(AttributeOperations, AFailedWriteWhileReplacingAllPutsTheOldSetBack) {
  give("/f", {{"a", "1"}, {"b", "2"}, {"com.apple.FinderInfo", "info"}});
  // Read without the exclude list, so the comparison also covers Finder info, which the new set
  // would overwrite.
  const auto before = ops::getExtendedAttributesAtPath(*fm, store, "/f", false).value.set;
  Value::Dictionary set{{"c", Value(bytes("3"))},
                        {"d", Value(bytes("4"))},
                        {"e", Value(bytes("5"))},
                        {"com.apple.FinderInfo", Value(bytes("new info"))}};
  // Two removals and two writes succeed, the third write finds the volume full.
  store.attributeWriteFailures["/f"] = {0, 0, 0, 0, kDarwinENOSPC};
  // The planned results are used up in order: "a" and "b" are removed, two new values are written,
  // and the fifth change fails. The list is then spent, so the writes that put the old set back go
  // through.
  auto replaced = ops::setExtendedAttributes(*fm, store, Value(set), "/f");
  EXPECT_FALSE(replaced.value);
  // The code is that of the write that failed. The restoring that succeeds after it must not
  // replace it with 0.
  EXPECT_EQ(replaced.leaves, LastError::code(kDarwinENOSPC));
  EXPECT_EQ(ops::getExtendedAttributesAtPath(*fm, store, "/f", false).value.set, before);

  // A set with something else than data changes nothing.
  auto refused = ops::setExtendedAttributes(*fm, store, Value(Value::Dictionary{{"a", Value("text")}}), "/f");
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(refused.leaves, LastError::code(kParamErr));
  EXPECT_EQ(ops::getExtendedAttributesAtPath(*fm, store, "/f", false).value.set, before);
}

TEST_F(AttributeOperations, RemovingAllGoesOnAfterAFailureAndReportsIt) {
  give("/f", {{"a", "1"}, {"b", "2"}, {"com.apple.ResourceFork", "rsrc"}});
  // Only the first change is refused: "a" stays, and the removal still goes on to "b".
  store.attributeWriteFailures["/f"] = {kDarwinEPERM};
  auto removed = ops::removeExtendedAttributesAtPath(*fm, store, "/f", true);
  EXPECT_FALSE(removed.value);
  EXPECT_EQ(removed.leaves, LastError::code(kDarwinEPERM));
  EXPECT_EQ(attributesOf("/f").size(), 2u);  // "a" stayed; the fork was excluded
  // With the failure used up and no exclude list, "a" and the resource fork both go.
  EXPECT_TRUE(ops::removeExtendedAttributesAtPath(*fm, store, "/f", false).value);
  EXPECT_TRUE(attributesOf("/f").empty());
  // Names that cannot be read: YES, leaving the code.
  auto missing = ops::removeExtendedAttributesAtPath(*fm, store, "/missing", false);
  EXPECT_TRUE(missing.value);
  EXPECT_EQ(missing.leaves, LastError::code(kDarwinENOENT));
}

TEST_F(AttributeOperations, AclTextThatIsNoListIsRefusedWithParamErr) {
  // A header line, then one entry per line. The entry's identifier ends in 3E8, which is 1000 in
  // hex, the same number as its user ID field.
  const std::string list = "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:deny:delete\n";
  EXPECT_TRUE(ops::setAccessControlList(*fm, store, list, "/f", false).value);
  EXPECT_EQ(store.acls["/f"].text, list);
  // Neither empty text nor an entry in another notation has the header that a list starts with.
  for (const char* text : {"", "u:alice:rwx"}) {
    auto set = ops::setAccessControlList(*fm, store, text, "/f", false);
    EXPECT_FALSE(set.value);
    EXPECT_EQ(set.leaves, LastError::code(kParamErr));
    // A correct header isn't enough, since the entry after it can't be read.
    auto fromString = ops::setACLFromString(*fm, store, std::string("!#acl 1\nnonsense"), "/f");
    EXPECT_EQ(fromString.leaves, LastError::code(kParamErr));
  }
  // The refused texts must leave the list stored at the start untouched.
  EXPECT_EQ(store.acls["/f"].text, list);
}

TEST_F(AttributeOperations, AnItemWithoutAListHasNoneAndRemovingOneMayFindNoSupport) {
  auto exists = ops::doesAccessControlListExistsAtPath(*fm, store, "/f", false);
  EXPECT_FALSE(exists.value);
  // Asking whether a list exists leaves ENOENT when there is none, unlike the read below, which
  // leaves 0.
  EXPECT_EQ(exists.leaves, LastError::code(kDarwinENOENT));
  auto read = ops::getAccessControlList(*fm, store, "/f", false);
  EXPECT_TRUE(read.value.ok);
  EXPECT_FALSE(read.value.text);
  EXPECT_EQ(read.leaves, LastError::code(0));  // a read that finds none succeeds

  // A POSIX entry for user 4242 with permission 5, which is read (4) and execute (1). On a folder
  // these come out as "list" and "search", and 4242 is 1092 in hex at the end of the identifier.
  store.acls["/d"].posixEntries = {{false, 4242, 5, false}};
  EXPECT_TRUE(ops::doesAccessControlListExistsAtPath(*fm, store, "/d", false).value);
  EXPECT_EQ(ops::getACLAsStringAtNSPath(*fm, store, "/d").value.text,
            "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00001092:4242:4242:allow:list,search\n");

  // A volume that has no lists has nothing to remove, so both "not supported" codes count as
  // success. A refused permission remains a failure.
  for (int code : {kDarwinENOTSUP, kDarwinEOPNOTSUPP, kDarwinEPERM}) {
    store.aclRemovalFailure = code;
    EXPECT_EQ(ops::removeAccessControlListAtPath(*fm, store, "/d", false).value, code != kDarwinEPERM) << code;
  }
  // Reset, or the removal by empty text below would fail with the last code of the loop.
  store.aclRemovalFailure = 0;
  // Empty text removes; an item that is not there is left alone.
  (void)ops::setACLFromString(*fm, store, std::string(), "/d");
  EXPECT_FALSE(ops::getACLAsStringAtNSPath(*fm, store, "/d").value.text);
  store.calls.clear();
  (void)ops::setACLFromString(*fm, store, std::nullopt, "/missing");
  // The empty log shows that no change was tried on the missing item.
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(AttributeOperations, CommentsAreReadOnlyWhenAskedForAndNeverWritten) {
  // Comments occur in two forms, as a property list and as plain text, and one item gets each.
  const Bytes plistComment = *writePropertyList(Value("from a list"), PlistFormat::Binary);
  give("/d", {{ops::kFinderCommentAttribute, "plain text"}});
  store.attributes["/f"].emplace_back(ops::kFinderCommentAttribute, plistComment);
  // With the setting off the answer is an empty string, although the attribute is there.
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, "/f").value, "");
  fm->updateSettings([](auto& s) { s.readFinderCommentDirectly = true; });
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, "/f").value, "from a list");
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, "/d").value, "plain text");
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, std::nullopt).leaves, LastError::code(kFileNotFoundErr));
  // These two bytes are neither a property list nor valid UTF-8. The comment then reads as nil,
  // which differs from the empty string given when reading is off.
  store.attributes["/d"][0].second = {0xff, 0xfe};
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, "/d").value, std::nullopt);

  auto written = ops::setFinderCommentInFile(*fm, store, "/f", "new");
  // The write answers no but leaves 0, so a caller can't tell from the code alone that nothing was
  // stored. The read at the end shows the old comment still in place.
  EXPECT_FALSE(written.value);
  EXPECT_EQ(written.leaves, LastError::code(0));
  EXPECT_EQ(ops::getFinderCommentFromFile(*fm, store, "/f").value, "from a list");
}

TEST_F(AttributeOperations, TagsTravelAsABinaryPropertyListOfAnArray) {
  // An empty array means removal. This file has no tags yet, so the removal finds no attribute.
  auto none = ops::setFinderTagsInFile(*fm, store, "/f", Value(Value::Array{}));
  EXPECT_FALSE(none.value);
  EXPECT_EQ(none.leaves, LastError::code(kDarwinENOATTR));

  const Value tags(Value::Array{Value("Red\n6"), Value("Work")});
  EXPECT_TRUE(ops::setFinderTagsInFile(*fm, store, "/f", tags).value);
  // This refers into the store's own data, so it has to be used before the tags are removed
  // further down.
  const Bytes& stored = store.attributes["/f"].at(0).second;
  // The eight bytes that open every binary property list of this version.
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 8), "bplist00");
  // The newline inside the first tag must survive the round trip as part of its text.
  EXPECT_EQ(ops::getFinderTagsFromFile(*fm, store, "/f").value, tags);

  // Nil removes the tags as well, and this time there is something to remove.
  EXPECT_TRUE(ops::setFinderTagsInFile(*fm, store, "/f", Value()).value);
  EXPECT_FALSE(ops::getFinderTagsFromFile(*fm, store, "/f").value);
  store.attributes["/f"].emplace_back(ops::kFinderTagsAttribute,
                                      *writePropertyList(Value("no array"), PlistFormat::Binary));
  // A well-formed property list still reads as no tags when it holds a string instead of an array.
  EXPECT_FALSE(ops::getFinderTagsFromFile(*fm, store, "/f").value);
  EXPECT_EQ(ops::getFinderTagsFromFile(*fm, store, std::nullopt).leaves, LastError::code(kFileNotFoundErr));
}

}  // namespace
