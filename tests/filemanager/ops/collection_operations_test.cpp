// labels: unit
// The logic of collected information over the in-memory store: which keys each flag word
// gives, records in a delegate's form with mapped owners, the mount mark, the attribute
// limit, and how the folder collectors resolve, refuse and order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/plist.h"
#include "filemanager/memory_store.h"
#include "filemanager/ops/collected_entries.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/folder_collection.h"
#include "filemanager/ops/packages.h"

using namespace ha;
using namespace ha::ops;
using macfs::ItemKind;

namespace {

// Joins the keys with commas in the order the dictionary yields them. The expected strings in the
// tests are alphabetical, so they match only while the dictionary iterates in key order.
std::string keysOf(const Value& d) {
  std::string keys;
  for (const auto& [k, v] : d.dictionaryValue()) keys += (keys.empty() ? "" : ",") + k;
  return keys;
}

// Owners offset by 1000 on the client's side; records stay native.
struct OffsetIDs final : VLIDMappingDelegateProtocol {
  VLClientRecordSettings clientRecordSettings() const override { return {1, true, true}; }
  // Users and groups shift by different amounts, so a record that mixed the two up would show:
  // user 5 becomes 1005 and group 6 becomes 2006.
  uint32_t mapLocalUserToClientID(uint32_t id) const override { return id + 1000; }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id + 2000; }
  // Undoes the client mapping. The arithmetic is unsigned, so a client id below 1000 would wrap
  // round to a very large number.
  uint32_t mapClientUserToLocalID(uint32_t id) const override { return id - 1000; }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id - 2000; }
};

// Each test gets its own store and manager. The collectors take both as arguments, and the manager
// is created over the same store; it must stay declared after the store, because members are
// initialized in that order.
struct Collection : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);

  // Several tests depend on this exact tree: they count four entries in "/v" plus whatever they
  // add themselves, and they spell out the order of the names. An item added here changes those
  // expectations.
  void SetUp() override {
    folder("/");
    folder("/v");
    file("/v/file");
    folder("/v/Tool.app");
    folder("/v/plain");
    file("/v/zz");
  }
  void file(const std::string& path) {
    store->add(path, ItemKind::File);
    // The mode carries the type bits as well as the permissions: 0100000 marks a regular file,
    // just as 040000 marks a directory in the folder helper.
    store->status(path).mode = 0100644;
    store->status(path).userID = 5;
    store->status(path).groupID = 6;
  }
  void folder(const std::string& path) {
    store->add(path, ItemKind::Directory);
    store->status(path).mode = 040755;
  }
  // Collects one item and expects the call to leave code 0. A failure is reported with its path
  // but does not stop the test; the caller then gets a default Value when none was answered.
  Value collected(const std::string& path, uint32_t flags, const VLIDMappingDelegateProtocol* d = nullptr) {
    auto out = collectFileInfoAtPath(*fm, *store, path, flags, d);
    EXPECT_EQ(out.leaves, LastError::code(0)) << path;
    return out.value.value_or(Value());
  }
};

TEST_F(Collection, EachFlagWordGivesItsKeys) {
  // With flags 0 the item has all five basic keys. Each high bit takes one away: 0x1000000 drops
  // "c", 0x2000000 "s", 0x4000000 "n", 0x8000000 "f" and 0x10000000 "p". Bits combine, so
  // 0x11000000 leaves "f,n,s". The low bit 0x8 adds "bf" instead.
  const struct {
    uint32_t flags;
    const char* keys;
  } cases[] = {
      {0, "c,f,n,p,s"},
      {0x1000000, "f,n,p,s"},
      {0x1000000 | 0x10000000, "f,n,s"},
      {0x2000000, "c,f,n,p"},
      {0x4000000, "c,f,p,s"},
      {0x8000000, "c,n,p,s"},
      {0x8, "bf,c,f,n,p,s"},
      // Package totals keep the package flag even when asked to omit it.
      {0x10000000 | 0x100 | 0x10000, "c,f,n,p,s"},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(collected("/v/file", c.flags)), c.keys) << std::hex << c.flags;
  EXPECT_EQ(collectFileInfoAtPath(*fm, *store, "/v/missing").leaves, LastError::code(kFileNotFoundErr));
}

TEST_F(Collection, ADelegateGetsItsOwnersInBothRecords) {
  const OffsetIDs ids;
  const Value info = collected("/v/file", 0, &ids);
  StructStat st{};
  // "s" and "c" hold the raw bytes of a StructStat and an FSCatalogInfo. They are copied into real
  // structs because a byte buffer promises no alignment for reading the fields in place.
  std::memcpy(&st, info.find("s")->dataValue().data(), sizeof st);
  EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(1005u, 2006u));
  FSCatalogInfo c{};
  std::memcpy(&c, info.find("c")->dataValue().data(), sizeof c);
  EXPECT_EQ(std::make_pair(c.permissions.userID, c.permissions.groupID), std::make_pair(1005u, 2006u));
  // Without a delegate the owner stays the stored 5. The collected value is a temporary, but it
  // lives until the end of this full expression, so the copy reads valid bytes.
  std::memcpy(&st, collected("/v/file", 0).find("s")->dataValue().data(), sizeof st);
  EXPECT_EQ(st.st_uid, 5u);
}

TEST_F(Collection, MountRootsAreMarkedExceptTheRoot) {
  store->mountRoots = {"/", "/v/plain"};
  auto type = [&](const std::string& path) {
    const Bytes c = collected(path, 0).find("c")->dataValue();
    // Reads eight bytes of the catalog record as text, at fixed offsets 76 to 83. The offsets
    // follow the layout of the record, so a change of layout must be carried over here and to the
    // entry check below.
    return std::string(c.begin() + 76, c.begin() + 84);
  };
  EXPECT_EQ(type("/v/plain"), "tmclpahr");
  // "/" is in the list of mount roots too, yet its bytes stay zero. The expected string is built
  // by count because a literal of zeros would end at its first one.
  EXPECT_EQ(type("/"), std::string(8, '\0'));
  EXPECT_EQ(collected("/", 0).find("n")->stringValue(), "/");
  // Folder entries are never marked.
  auto entries = collectContentsOfFolderAtPath(*fm, *store, "/v");
  ASSERT_TRUE(entries.value) << entries.leaves.value();
  // "/v/plain" is among these entries and was marked when collected by its own path, so the loop
  // would catch a mark that slipped into a listing.
  for (const auto& e : entries.value->arrayValue())
    EXPECT_EQ(std::string(e.find("c")->dataValue().begin() + 76, e.find("c")->dataValue().begin() + 80),
              std::string(4, '\0'));
}

TEST_F(Collection, AttributesAboveTheLimitFailWith40) {
  store->attributes["/v/file"].push_back({"big", Bytes(100, 'x')});
  // The attribute holds 100 bytes against a limit of 64, so asking for attributes with 0x20 must
  // fail.
  fm->updateSettings([](VLFileManager::Settings& s) { s.setMaxCollectedEADataSize(64); });
  auto out = collectFileInfoAtPath(*fm, *store, "/v/file", 0x20);
  EXPECT_FALSE(out.value);
  EXPECT_EQ(out.leaves, LastError::code(kAttributesTooLarge));
  // One item over the limit fails the whole folder: no partial list is answered, even though the
  // other entries have no such attribute.
  auto folder = collectContentsOfFolderAtPath(*fm, *store, "/v", 0x20);
  EXPECT_FALSE(folder.value);
  EXPECT_EQ(folder.leaves, LastError::code(kAttributesTooLarge));
}

TEST_F(Collection, FoldersAreResolvedRefusedOrMissing) {
  store->addLink("/to-v", "v");
  store->addLink("/chain", "dangling");
  store->addLink("/dangling", "nowhere");
  // Code 0 does not mean there is an answer: "/v/file" leaves 0 from the main collector and "/dev"
  // leaves 0 from both, with no value. The collectors also differ on "/chain", a link to a link to
  // nothing, where the main one reports a missing file and the alternate one 20.
  const struct {
    const char* path;
    int32_t main, alternate;
    bool answers;
  } cases[] = {
      {"/v", 0, 0, true},
      {"/to-v", 0, 0, true},
      {"/v/missing", kFileNotFoundErr, kFileNotFoundErr, false},
      {"/chain", kFileNotFoundErr, 20, false},
      {"/v/file", 0, 20, false},
      {"/dev", 0, 0, false},  // refused before it is looked at
  };
  for (const auto& c : cases) {
    auto main = collectContentsOfFolderAtPath(*fm, *store, c.path);
    auto alt = altCollectContentsOfFolderAtPath(*fm, *store, c.path);
    EXPECT_EQ(main.leaves, LastError::code(c.main)) << c.path;
    EXPECT_EQ(alt.leaves, LastError::code(c.alternate)) << c.path;
    EXPECT_EQ(main.value.has_value(), c.answers) << c.path;
    EXPECT_EQ(alt.value.has_value(), c.answers) << c.path;
  }
}

TEST_F(Collection, BothCollectorsPutPackagesLast) {
  for (auto collector : {collectContentsOfFolderAtPath, altCollectContentsOfFolderAtPath}) {
    // Called through a function pointer, so default arguments do not apply and every one is
    // spelled out.
    auto out = collector(*fm, *store, "/v", 0x100, 0, nullptr);
    ASSERT_TRUE(out.value) << out.leaves.value();
    std::string names;
    for (const auto& e : out.value->arrayValue()) names += e.find("n")->stringValue() + " ";
    // Plain byte order would put "Tool.app" first, since capitals sort before small letters; 0x100
    // moves it behind the others.
    EXPECT_EQ(names, "file plain zz Tool.app ");
    EXPECT_TRUE(out.value->arrayValue().back().find("pv"));
    // The alternate collector's entries carry no reference.
    EXPECT_EQ(out.value->arrayValue().front().find("f") != nullptr, collector == collectContentsOfFolderAtPath);
  }
}

// The main collector tells a package from what its listing read; its flag is the one the
// package check by path gives, for a package by name, by the Finder's bundle flag, or neither.
TEST_F(Collection, TheListingsPackageFlagIsThePathChecks) {
  folder("/v/Bundled");
  macfs::FinderInfo bundle{};
  // The Finder flags are a 16-bit word in bytes 8 and 9, high byte first. The bundle flag lies in
  // the high byte, so byte 9 can stay zero.
  bundle[8] = uint8_t(kFinderHasBundle >> 8);  // big-endian, as stored
  store->finderInfos["/v/Bundled"] = bundle;
  store->finderInfos["/v/plain"] = macfs::FinderInfo{};
  auto out = collectContentsOfFolderAtPath(*fm, *store, "/v", 0);
  ASSERT_TRUE(out.value) << out.leaves.value();
  std::string packages;
  for (const auto& e : out.value->arrayValue()) {
    const std::string name = e.find("n")->stringValue();
    EXPECT_EQ(e.find("p")->boolValue(), isFilePackageAtPath(*fm, *store, "/v/" + name).value) << name;
    if (e.find("p")->boolValue()) packages += name + " ";
  }
  // Spelled out so that the comparison above cannot pass merely because both checks say no to
  // everything.
  EXPECT_EQ(packages, "Bundled Tool.app ");
}

// The copy's own walk names items by path: asked to omit references, it reads none, unless
// package totals need them. A client's reply keeps its references whatever the flag says.
TEST_F(Collection, TheCopysWalkReadsNoReferencesItIsToldToOmit) {
  // In a folder entry the "f" key is there even when no reference was read; its bytes are then all
  // zero. The test therefore looks at the bytes and not for the key.
  auto hasReference = [](const Value& e) {
    const Bytes f = e.find("f")->dataValue();
    return std::any_of(f.begin(), f.end(), [](uint8_t b) { return b != 0; });
  };
  const struct {
    bool ownThread;
    uint32_t flags;
    bool references;
  } cases[] = {
      {true, 0x8000000, false},
      {true, 0, true},
      {true, 0x8000000 | 0x100, true},
      {false, 0x8000000, true},
  };
  for (const auto& c : cases) {
    auto out = c.ownThread ? collectContentsOfFolderOnThisThread(*fm, *store, "/v", c.flags)
                           : collectContentsOfFolderAtPath(*fm, *store, "/v", c.flags);
    ASSERT_TRUE(out.value) << out.leaves.value();
    // Without the count, an empty listing would pass the loop below unchecked.
    ASSERT_EQ(out.value->count(), 4u);
    for (const auto& e : out.value->arrayValue())
      EXPECT_EQ(hasReference(e), c.references)
          << c.ownThread << " " << std::hex << c.flags << " " << e.find("n")->stringValue();
    if (c.flags & 0x100) {
      EXPECT_TRUE(out.value->arrayValue().back().find("pv"));
    }
  }
}

TEST_F(Collection, EntriesKeepNamesThatAreNoText) {
  // The byte E9 opens a three-byte sequence in UTF-8, so a name that ends with it is not valid
  // text. The collector still lists it, as the fifth entry.
  file("/v/caf\xE9");
  auto out = collectContentsOfFolderAtPath(*fm, *store, "/v");
  ASSERT_TRUE(out.value);
  EXPECT_EQ(out.value->count(), 5u);
}

// The main collector's entries are written from its own compact form: the bytes must be
// those of the entries' dictionaries, whatever keys the flags add and whatever the names.
TEST_F(Collection, FolderEntriesWriteTheBytesOfTheirDictionaries) {
  // Three names equal dictionary keys, and the fourth is not ASCII. Its literal is split after
  // \x9C because the "b" that follows is a hex digit and would be read as part of the escape.
  for (const char* name : {"/v/c", "/v/n", "/v/p", "/v/\xC3\x9C" "bersicht \xE2\x9C\x93"}) file(name);
  store->attributes["/v/file"].push_back({"user.note", Bytes(30, 'x')});
  const OffsetIDs ids;
  for (uint32_t flags : {0u, 0x22u, 0x100u | 0x8u | 0x4u}) {
    auto out = collectContentsOfFolderAtPath(*fm, *store, "/v", flags, 0, &ids);
    ASSERT_TRUE(out.value) << out.leaves.value();
    ASSERT_TRUE(out.value->arrayRows());
    // Rebuilding the array from its dictionaries loses the compact rows, which the checks on
    // either side confirm. The two writes compared below thus start from different forms;
    // otherwise the comparison would prove nothing.
    const Value dictionaries = Value::array(out.value->arrayValue());
    ASSERT_FALSE(dictionaries.arrayRows());
    EXPECT_EQ(dictionaries.count(), 8u);
    for (const auto& e : dictionaries.arrayValue()) {
      if (flags == 0x22 && e.find("n")->stringValue() == "file") {
        EXPECT_EQ(keysOf(e), "c,e,es,f,n,p,s");
      }
    }
    EXPECT_EQ(writePropertyList(*out.value, PlistFormat::Binary), writePropertyList(dictionaries, PlistFormat::Binary))
        << std::hex << flags;
  }
}

TEST_F(Collection, RepliesLeaveOutNamesThatAreNoText) {
  file("/v/caf\xE9");
  auto out = collectContentsOfFolderAtPath(*fm, *store, "/v");
  ASSERT_TRUE(out.value);
  bool dropped = false;
  const Value replied = entriesNamedInText(*out.value, &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(replied.arrayRows());
  std::string names;
  for (const auto& e : replied.arrayValue()) names += e.find("n")->stringValue() + " ";
  EXPECT_EQ(names, "Tool.app file plain zz ");
  // A second pass has nothing to drop. The flag still holds true from the first call, so finding
  // it false shows that the function writes it either way.
  EXPECT_EQ(entriesNamedInText(replied, &dropped), replied);
  EXPECT_FALSE(dropped);
}

}  // namespace
