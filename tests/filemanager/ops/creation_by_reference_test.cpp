// labels: unit
// Creation of files and folders in a folder named by reference, over an in-memory store:
// the record written, and the recoveries when it cannot be, which only ever remove the item
// the call itself made.
#include <gtest/gtest.h>

#include <algorithm>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/creation_by_reference.h"

using namespace ha;
using macfs::ItemKind;

namespace {

HFSUniStr255 catalogName(std::u16string_view text) {
  HFSUniStr255 name{};
  name.length = uint16_t(text.size());
  std::copy(text.begin(), text.end(), name.unicode);
  return name;
}

// A store whose files can be made (the shared one makes folders only) and whose volume may
// refuse Finder info as a bad parameter, as some foreign volumes do.
struct CreationStore : test::MemoryStore {
  bool finderInfoIsBadParameter = false;
  macfs::Result<UniqueFd> createFileAtPath(const std::string& path, uint32_t mode, bool) override {
    if (contains(path)) return macfs::Failure{kDarwinEEXIST};
    add(path, ItemKind::File).setMode(path, mode);
    return UniqueFd();
  }
  macfs::Status setFinderInfo(const macfs::Item& item, const macfs::FinderInfo& info, macfs::LinkMode mode) override {
    if (finderInfoIsBadParameter) return macfs::Failure{kDarwinEINVAL};
    return MemoryStore::setFinderInfo(item, info, mode);
  }
};

struct CreationByReference : ::testing::Test {
  CreationStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  macfs::ItemRef parent;
  FSCatalogInfo record{};
  void SetUp() override {
    store.add("/f", ItemKind::Directory);
    parent = store.referenceForPath("/f").value();
    record.permissions.mode = 0600;
    record.finderInfo[0] = 'T';  // a type code: something to write
  }
  size_t removals(const std::string& path) const {
    return size_t(std::count(store.calls.begin(), store.calls.end(), "remove " + path));
  }
};

TEST_F(CreationByReference, MakesTheItemWithItsRecordAndAnswersItsReference) {
  auto file = ops::createFileNamedInFolder(*fm, store, catalogName(u"a/b"), parent, &record,
                                           ops::kFSCatInfoPermissions | ops::kFSCatInfoFinderInfo);
  EXPECT_EQ(file.value.code, 0);
  EXPECT_EQ(file.leaves, ops::LastError::code(0));
  ASSERT_TRUE(file.value.ref);
  EXPECT_EQ(store.pathForReference(*file.value.ref).value(), "/f/a:b");  // "/" in a catalog name is ":"
  EXPECT_EQ(store.permissions("/f/a:b"), 0600u);

  auto folder = ops::createFolderNamedInFolder(*fm, store, catalogName(u"sub"), parent, nullptr, 0);
  EXPECT_EQ(folder.value.code, 0);
  EXPECT_EQ(store.permissions("/f/sub"), 0755u);
}

// An existing name is left as it was; a null parent and a name that is not one component
// (empty, "." or "..") make nothing.
TEST_F(CreationByReference, RefusesWithoutTouchingWhatIsThere) {
  store.add("/f/there", ItemKind::File).setMode("/f/there", 0640);
  struct Case {
    const char* what;
    macfs::ItemRef parent;
    std::u16string name;
    int16_t code;
  };
  for (const auto& c :
       {Case{"an existing name", parent, u"there", kDuplicateNameErr},
        Case{"a null parent", macfs::ItemRef{}, u"x", kParamErr}, Case{"an empty name", parent, u"", kParamErr},
        Case{"the folder itself", parent, u".", kParamErr}, Case{"the folder above", parent, u"..", kParamErr}}) {
    SCOPED_TRACE(c.what);
    auto r =
        ops::createFileNamedInFolder(*fm, store, catalogName(c.name), c.parent, &record, ops::kFSCatInfoPermissions);
    EXPECT_EQ(r.value.code, c.code);
    EXPECT_FALSE(r.value.ref);
    EXPECT_EQ(r.leaves, ops::LastError::code(c.code));
  }
  EXPECT_EQ(store.permissions("/f/there"), 0640u);
  EXPECT_EQ(removals("/f/there"), 0u);
}

// Linux cannot set a change date: the item made with it is removed and made again without.
TEST_F(CreationByReference, MakesTheItemAgainWithoutTheChangeDate) {
  auto r = ops::createFolderNamedInFolder(*fm, store, catalogName(u"d"), parent, &record,
                                          ops::kFSCatInfoAttrMod | ops::kFSCatInfoPermissions);
  EXPECT_EQ(r.value.code, 0);
  EXPECT_EQ(store.permissions("/f/d"), 0600u);
  EXPECT_EQ(removals("/f/d"), 1u);
}

// A record the volume refuses as a bad parameter: the item is made bare, then given what of
// the record the volume takes (here the permissions, without the Finder info).
TEST_F(CreationByReference, AParameterErrorEndsWithTheBareItemAndWhatTheVolumeTakes) {
  store.finderInfoIsBadParameter = true;
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const std::string path = folder ? "/f/pd" : "/f/pf";
    const auto name = catalogName(folder ? u"pd" : u"pf");
    const uint32_t bits = ops::kFSCatInfoPermissions | ops::kFSCatInfoFinderInfo;
    auto r = folder ? ops::createFolderNamedInFolder(*fm, store, name, parent, &record, bits)
                    : ops::createFileNamedInFolder(*fm, store, name, parent, &record, bits);
    EXPECT_EQ(r.value.code, 0);
    EXPECT_TRUE(r.value.ref);
    ASSERT_TRUE(store.contains(path));
    EXPECT_EQ(store.permissions(path), 0600u);
    EXPECT_EQ(removals(path), 1u);
  }
}

// Any other refusal of the record fails the creation and leaves nothing behind.
TEST_F(CreationByReference, OtherRefusalsFailAndLeaveNothing) {
  store.refusedChanges.insert("chmod");
  auto r = ops::createFileNamedInFolder(*fm, store, catalogName(u"n"), parent, &record, ops::kFSCatInfoPermissions);
  EXPECT_NE(r.value.code, 0);
  EXPECT_FALSE(r.value.ref);
  EXPECT_FALSE(store.contains("/f/n"));
}

}  // namespace
