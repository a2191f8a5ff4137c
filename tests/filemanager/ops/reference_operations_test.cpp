// labels: unit
// The reference and POSIX-call operations' logic over an in-memory store: which route a
// path takes to its reference, the codes of each failure, the client's limits on names and
// paths, and the retries of the POSIX calls.
#include <gtest/gtest.h>

#include <cstring>

#include "../console_capture.h"
#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/item_info.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"

using namespace ha;
using macfs::ItemKind;

namespace {

struct References : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  void SetUp() override {
    // The name "a:b" holds a colon on purpose: the tests below expect it as "a/b" wherever a name
    // leaves in the classic form.
    store.add("/", ItemKind::Directory).add("/docs", ItemKind::Directory).add("/docs/a:b", ItemKind::File);
    store.add("/docs/link", ItemKind::SymbolicLink);
  }
  // Dereferences the result unchecked, so the path must already stand in the store.
  macfs::ItemRef ref(const std::string& path) { return *store.referenceForPath(path); }
};

TEST_F(References, EachPathTakesItsRouteAndLeavesItsCode) {
  struct Row {
    const char* path;
    // Compared with the names the store was asked to look up inside a folder; an empty list means
    // that the direct conversion was enough.
    std::vector<std::string> childrenAsked;  // the folder-and-name route
    const char* resolvesTo;
  };
  // Only the link is looked up by name in its folder, and the reference must lead to the link
  // itself and not to a target.
  for (const auto& row : {Row{"/docs/a:b", {}, "/docs/a:b"}, Row{"/docs/link", {"link"}, "/docs/link"},
                          Row{"/", {}, "/"}}) {
    SCOPED_TRACE(row.path);
    // The store is shared by the rows, so the lookups of the row before have to be forgotten.
    store.children.clear();
    auto r = ops::convertPath(*fm, store, row.path);
    EXPECT_EQ(r.value.code, 0);
    EXPECT_EQ(r.leaves, ops::LastError::code(0));
    ASSERT_TRUE(r.value.ref);
    EXPECT_EQ(store.children, row.childrenAsked);
    EXPECT_EQ(*store.pathForReference(*r.value.ref), row.resolvesTo);
  }
}

// The direct conversion failing with -36 or -43 falls back to the folder and the name; a
// ":" of the name travels as "/" and comes back as ":".
TEST_F(References, AFailedDirectConversionGoesThroughTheFolderAndTheName) {
  store.failReferences("/docs/a:b", {kIOErr});
  auto r = ops::convertPath(*fm, store, "/docs/a:b");
  EXPECT_EQ(r.value.code, 0);
  // Exactly one lookup, made with the colon form of the name, shows that the fallback ran once.
  EXPECT_EQ(store.children, std::vector<std::string>{"a:b"});
  EXPECT_EQ(*r.value.ref, ref("/docs/a:b"));
  // Other codes are final.
  store.failReferences("/docs/a:b", {kParamErr});
  // The fallback would have found the item, as it did above, so an error here proves that it was
  // not tried.
  EXPECT_EQ(ops::convertPath(*fm, store, "/docs/a:b").value.code, kParamErr);
}

TEST_F(References, FailuresLeaveTheReferenceUntouchedWithTheirCodes) {
  test::ConsoleCapture console;
  // The folder converts but holds no such name, so this is an ordinary missing item; the check
  // further down expects no log lines for it.
  EXPECT_EQ(ops::convertPath(*fm, store, "/docs/missing").value.code, kFileNotFoundErr);
  // An empty path and a relative one are both refused as bad parameters, not reported as missing
  // files.
  for (const char* bad : {"", "docs/a:b"})
    EXPECT_EQ(ops::convertNSPath(*fm, store, std::string(bad)).value.code, kParamErr) << bad;
  EXPECT_EQ(ops::convertNSPath(*fm, store, std::nullopt).value.code, kParamErr);
  EXPECT_FALSE(ops::convertNSPath(*fm, store, std::nullopt).value.ref);
  EXPECT_TRUE(console.linesContaining("FSRef creation failure").empty());

  // Neither the item nor its folder converts: the failure is logged and answers -36.
  store.failReferences("/docs/a:b", {kFileNotFoundErr}).failReferences("/docs", {kIOErr});
  auto r = ops::convertPath(*fm, store, "/docs/a:b");
  EXPECT_EQ(r.value.code, kIOErr);
  EXPECT_FALSE(r.value.ref);
  EXPECT_EQ(console.linesContaining("<Error:> ******* FSRef creation failure *******").size(), 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Path: /docs/a:b").size(), 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Stack trace: (").size(), 1u);
  // A link whose folder does not convert gives the folder's code, without the lines.
  store.failReferences("/docs", {kParamErr});
  EXPECT_EQ(ops::convertPath(*fm, store, "/docs/link").value.code, kParamErr);
  // The capture still holds the line of the failure above, so a count of 1 means the link added
  // none.
  EXPECT_EQ(console.linesContaining("FSRef creation failure").size(), 1u);
}

TEST_F(References, ReferencesGiveBackPathsThatFitTheClientsBuffer) {
  const macfs::ItemRef null;
  EXPECT_EQ(ops::convertFSRefToPath(*fm, store, null).value.code, kParamErr);
  EXPECT_EQ(ops::convertFSRefToFSSpec(*fm, store, null).value.code, kParamErr);
  EXPECT_EQ(ops::compareFSRef(*fm, store, null, null).value, kParamErr);
  // The slash and 2046 letters make 2047 bytes, which with the closing zero fill 2048. The extra
  // "y" makes 2048 bytes and leaves no room for the zero.
  const std::string longest = "/" + std::string(2046, 'x');  // 2047 bytes and the zero
  store.add(longest, ItemKind::File).add(longest + "y", ItemKind::File);
  EXPECT_EQ(ops::convertFSRefToPath(*fm, store, ref(longest)).value.path, longest);
  auto tooLong = ops::convertFSRefToPath(*fm, store, ref(longest + "y"));
  EXPECT_EQ(tooLong.value.code, kPathTooLongErr);
  // A path that does not fit comes back empty, not cut short, so a caller cannot mistake a prefix
  // for the item's path.
  EXPECT_EQ(tooLong.value.path, "");
  auto created = ops::createNSPathFromFSRef(*fm, store, ref(longest + "y"));
  // This form returns only an optional path, so the reason for the failure is found in the last
  // error it leaves.
  EXPECT_FALSE(created.value);
  EXPECT_EQ(created.leaves, ops::LastError::code(kPathTooLongErr));

  EXPECT_EQ(ops::compareFSRef(*fm, store, ref("/docs"), ref("/docs")).value, 0);
  EXPECT_EQ(ops::compareFSRef(*fm, store, ref("/docs"), ref("/docs/link")).value, kRefsDifferentErr);
}

TEST_F(References, UnicodeNamesNameTheItemWithColonsForSlashes) {
  HFSUniStr255 name{};
  const std::u16string text = u"a/b";
  // The length counts UTF-16 units and alone decides where the name ends; the changes to it below
  // reuse the same buffer.
  name.length = uint16_t(text.size());
  std::copy(text.begin(), text.end(), name.unicode);
  auto r = ops::convertUnicodeName(*fm, store, name, ref("/docs"));
  EXPECT_EQ(r.value.code, 0);
  EXPECT_EQ(*r.value.ref, ref("/docs/a:b"));
  EXPECT_EQ(ops::convertUnicodeName(*fm, store, name, macfs::ItemRef{}).value.code, kParamErr);
  name.length = 0;
  // An empty name in a valid folder counts as an item not found, whereas a null folder is a bad
  // parameter.
  EXPECT_EQ(ops::convertUnicodeName(*fm, store, name, ref("/docs")).value.code, kFileNotFoundErr);
  name.length = 1;
  // Half of a surrogate pair stands for no character and cannot be turned into UTF-8, so the name
  // is refused before it can match anything.
  name.unicode[0] = 0xD800;  // a lone surrogate
  EXPECT_EQ(ops::convertUnicodeName(*fm, store, name, ref("/docs")).value.code, kParamErr);
}

TEST_F(References, SpecsCarryMacRomanNamesOfAtMost63Characters) {
  struct Row {
    std::string name;
    std::string expected;  // Mac OS Roman bytes
  };
  // The two UTF-8 bytes of "é" become the one byte 8E. The euro sign becomes DB, while the Chinese
  // character has no Mac OS Roman form and turns into "?". Seventy letters are cut to 63.
  for (const auto& row : {Row{"a:b", "a/b"}, Row{"caf\xC3\xA9", "caf\x8E"}, Row{"\xE2\x82\xAC\xE4\xB8\xAD", "\xDB?"},
                          Row{std::string(70, 'n'), std::string(63, 'n')}}) {
    store.add("/docs/" + row.name, ItemKind::File);
    auto r = ops::convertFSRefToFSSpec(*fm, store, ref("/docs/" + row.name));
    ASSERT_EQ(r.value.code, 0);
    // The name is a Pascal string: byte 0 holds the length and the text starts at byte 1, with no
    // closing zero to rely on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.value.spec.name + 1), r.value.spec.name[0]), row.expected);
    EXPECT_EQ(r.value.spec.vRefNum, -100);
    // The parent is the inode of the containing folder, narrowed to 32 bits.
    EXPECT_EQ(r.value.spec.parID, uint32_t(store.itemStatus("/docs")->inode));
  }
  auto root = ops::convertFSRefToFSSpec(*fm, store, ref("/"));
  // The root has no containing folder in the store, so its parent is a fixed ID. An item directly
  // below the root, such as /docs, gets the root folder's own fixed ID instead.
  EXPECT_EQ(root.value.spec.parID, macfs::kRootParentID);
  auto top = ops::convertFSRefToFSSpec(*fm, store, ref("/docs"));
  EXPECT_EQ(top.value.spec.parID, macfs::kRootFolderID);
}

struct PosixCalls : References {};

TEST_F(PosixCalls, NullPathsLeave22AndChflagsFailsLikeItsSystemCall) {
  EXPECT_EQ(ops::lstatPath(*fm, store, std::nullopt, nullptr).leaves, ops::LastError::code(kDarwinEINVAL));
  EXPECT_EQ(ops::lchownPath(*fm, store, std::nullopt, 1, 1).leaves, ops::LastError::code(kDarwinEINVAL));
  // The source is valid here; the missing destination alone is enough for the refusal.
  EXPECT_EQ(ops::linkPath(*fm, store, "/docs/a:b", std::nullopt, std::nullopt).leaves, ops::LastError::code(kDarwinEINVAL));
  EXPECT_EQ(ops::chmodPath(*fm, store, std::nullopt, 0644).leaves, ops::LastError::code(kDarwinEINVAL));
  EXPECT_EQ(ops::statfsPath(*fm, store, std::nullopt).leaves, ops::LastError::code(kDarwinEINVAL));
  auto flags = ops::chflagsPath(*fm, store, std::nullopt, 0);
  EXPECT_EQ(flags.value, -1);
  EXPECT_EQ(flags.leaves, ops::LastError::code(kDarwinEFAULT));
  // None of the calls may reach the store: the null path is answered before any system call would
  // be made.
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(PosixCalls, ChflagsRetriesOnceWithoutRestrictedAndTracked) {
  // The store refuses a change that contains this bit, so the first attempt with all three flags
  // fails.
  store.refusedBits = macfs::kSystemRestricted;
  const uint32_t wanted = macfs::kSystemRestricted | macfs::kUserTracked | macfs::kUserHidden;
  auto r = ops::chflagsPath(*fm, store, "/docs/a:b", wanted);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.leaves, ops::LastError::code(0));
  // Both special bits are dropped for the second attempt, although only one was refused, and the
  // hidden flag is what remains.
  EXPECT_EQ(store.flagWords["/docs/a:b"], macfs::kUserHidden);
  EXPECT_EQ(store.calls.size(), 2u);
  // The text-path form does not retry.
  auto ns = ops::chflagsNSPath(*fm, store, "/docs/a:b", wanted);
  EXPECT_EQ(ns.value, -1);
  EXPECT_EQ(ns.leaves, ops::LastError::code(kDarwinEPERM));
  // A refusal without those bits is final.
  store.refusedBits = macfs::kUserHidden;
  // The count below has to cover this one call and not the attempts made above.
  store.calls.clear();
  EXPECT_EQ(ops::chflagsPath(*fm, store, "/docs/a:b", macfs::kUserHidden).value, -1);
  EXPECT_EQ(store.calls.size(), 1u);
}

struct Mapping : VLIDMappingDelegateProtocol {
  VLClientRecordSettings clientRecordSettings() const override { return {}; }
  // Only 501 is translated, and other users pass through unchanged; the group mapping shifts each
  // ID by 7, so a mapped group differs from its local one.
  uint32_t mapLocalUserToClientID(uint32_t id) const override { return id == 501 ? 1001 : id; }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id + 7; }
  uint32_t mapClientUserToLocalID(uint32_t id) const override { return id; }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id; }
};

TEST_F(PosixCalls, LstatRetriesOnceAndMapsTheOwnersThroughTheDelegate) {
  macfs::ItemStatus s = *store.itemStatus("/docs/a:b");
  // One scripted error is used up by the first attempt, so the second one succeeds and the caller
  // sees no failure.
  store.failNext("/docs/a:b", {kDarwinEIO});
  store.flagWords["/docs/a:b"] = macfs::kUserHidden;
  Mapping mapping;
  auto r = ops::lstatPath(*fm, store, "/docs/a:b", &mapping);
  EXPECT_EQ(r.value.result, 0);
  EXPECT_EQ(r.value.record.st_ino, s.inode);
  // The file's local group is 0, and 0 + 7 gives 7, which shows that the delegate was asked.
  EXPECT_EQ(r.value.record.st_gid, 7u);
  EXPECT_EQ(r.value.record.st_flags, macfs::kUserHidden);
  // Two errors in a row use up both attempts. The code left is that of the second, EACCES, and not
  // the EIO that started the retry; a third attempt would have succeeded.
  store.failNext("/docs/a:b", {kDarwinEIO, kDarwinEACCES});
  EXPECT_EQ(ops::lstatPath(*fm, store, "/docs/a:b", &mapping).leaves, ops::LastError::code(kDarwinEACCES));
}

TEST_F(PosixCalls, StatfsClearsTheCapabilityWordsAndFillsThemWhenKnown) {
  auto unknown = ops::statfsPath(*fm, store, "/docs");
  EXPECT_EQ(unknown.value.result, 0);
  // Word 5 tells whether the two words after it mean anything: 0 while the capabilities are
  // unknown, 1 once they are filled in.
  EXPECT_EQ(unknown.value.record.f_reserved[5], 0u);
  store.volumeCapabilities = std::make_pair(0x1234u, 0xFFFFu);
  auto known = ops::statfsPath(*fm, store, "/docs");
  EXPECT_EQ(known.value.record.f_reserved[5], 1u);
  // The first number of the pair goes to word 6 and the second to word 7; swapping them would
  // still compile, so the sample values differ.
  EXPECT_EQ(known.value.record.f_reserved[6], 0x1234u);
  EXPECT_EQ(known.value.record.f_reserved[7], 0xFFFFu);
  EXPECT_EQ(std::string(known.value.record.f_fstypename), "memfs");
  auto missing = ops::statfsPath(*fm, store, "/nowhere");
  EXPECT_EQ(missing.value.result, -1);
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));
  // The words are cleared on failure too, so a caller that ignores the result does not find a
  // stale marker.
  EXPECT_EQ(missing.value.record.f_reserved[5], 0u);
}

TEST(UrlFromPath, FileURLsEscapeWhatAURLPathCannotHold) {
  test::MemoryStore store;
  store.add("/docs", ItemKind::Directory).add("/docs/a b%", ItemKind::File);
  auto fm = VLFileManager::create();
  // A folder's URL ends in a slash that its path did not have; a file's URL gets none.
  EXPECT_EQ(*ops::urlFromPath(*fm, store, "/docs").value, "file:///docs/");
  // The space becomes %20 and the percent sign %25. Without the second, a "%" in a name would read
  // as the start of an escape.
  EXPECT_EQ(*ops::urlFromPath(*fm, store, "/docs/a b%").value, "file:///docs/a%20b%25");
  auto nil = ops::urlFromPath(*fm, store, std::nullopt);
  EXPECT_FALSE(nil.value);
  EXPECT_EQ(nil.leaves, ops::LastError::code(kParamErr));
}

TEST_F(References, ItemInformationNamesKindsAndFlagsTheItem) {
  store.add("/docs/.hidden", ItemKind::File).add("/docs/report.pdf", ItemKind::File);
  store.flagWords["/docs/a:b"] = macfs::kUserHidden;
  macfs::FinderInfo info{};
  // The first four bytes are the type and the next four the creator.
  std::memcpy(info.data(), "TEXTttxt", 8);
  store.finderInfos["/docs/report.pdf"] = info;
  struct Row {
    const char* path;
    const char* displayName;
    uint32_t flags;
    std::optional<std::string> extension;
  };
  // The first two rows are invisible for different reasons: one carries the hidden flag, the other
  // only has a name that starts with a dot. That leading dot does not start an extension either,
  // so ".hidden" has none.
  for (const auto& row : {Row{"/docs/a:b", "a/b", ops::kLSItemInfoIsPlainFile | ops::kLSItemInfoIsInvisible, {}},
                          Row{"/docs/.hidden", ".hidden", ops::kLSItemInfoIsPlainFile | ops::kLSItemInfoIsInvisible, {}},
                          Row{"/docs/report.pdf", "report.pdf", ops::kLSItemInfoIsPlainFile, "pdf"},
                          Row{"/docs", "docs", ops::kLSItemInfoIsContainer, {}},
                          Row{"/docs/link", "link", ops::kLSItemInfoIsPlainFile | ops::kLSItemInfoIsSymlink, {}},
                          Row{"/", "/", ops::kLSItemInfoIsContainer | ops::kLSItemInfoIsVolume, {}}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(*ops::extractDisplayNameStr(*fm, store, ref(row.path)).value.text, row.displayName);
    auto info = ops::LSCopyBasicItemInfoForFSRef(*fm, store, ref(row.path));
    EXPECT_EQ(info.value.record.flags, row.flags);
    EXPECT_EQ(info.value.extension, row.extension);
  }
  auto pdf = ops::LSCopyBasicItemInfoForFSRef(*fm, store, ref("/docs/report.pdf"));
  // The four characters are read with the first in the highest byte: T, E, X, T are 54, 45, 58,
  // 54.
  EXPECT_EQ(pdf.value.record.filetype, 0x54455854u);  // 'TEXT'
  EXPECT_EQ(pdf.value.record.creator, 0x74747874u);   // 'ttxt'
  EXPECT_EQ(*ops::LSCopyKindStringForRef(*fm, store, ref("/docs")).value.text, "folder");
  // No reference is passed, so the kind comes from the given extension and not from an item in the
  // store.
  EXPECT_EQ(*ops::getFileKindStr(*fm, store, std::string("pdf"), 0x3F3F3F3F, 0).value.text, "pdf document");
  EXPECT_EQ(*ops::extractURLFromFSRef(*fm, store, ref("/docs")).value, "file:///docs/");
  const macfs::ItemRef null;
  // The URL form has no code in its value, so a null reference shows in the last error; the three
  // calls after it carry the code in their result.
  EXPECT_EQ(ops::extractURLFromFSRef(*fm, store, null).leaves, ops::LastError::code(kParamErr));
  EXPECT_EQ(ops::extractDisplayNameStr(*fm, store, null).value.code, kParamErr);
  EXPECT_EQ(ops::LSCopyBasicItemInfoForFSRef(*fm, store, null).value.code, kParamErr);
  EXPECT_EQ(ops::LSCopyKindStringForRef(*fm, store, null).value.code, kParamErr);
}

TEST(DocumentKind, NilPathsAndMissingItemsLeaveClassicCodes) {
  test::MemoryStore store;
  store.add("/docs", ItemKind::Directory);
  auto fm = VLFileManager::create();
  EXPECT_EQ(*ops::documentKindStringAtPath(*fm, store, "/docs").value.kind, "folder");
  EXPECT_EQ(ops::documentKindStringAtPath(*fm, store, std::nullopt).value.code, kParamErr);
  auto missing = ops::documentKindStringAtPath(*fm, store, "/gone");
  EXPECT_EQ(missing.value.code, kFileNotFoundErr);
  // A missing item has no kind at all, so callers must look at the code before using the text.
  EXPECT_FALSE(missing.value.kind);
}

}  // namespace
