// labels: unit parser
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/archive/archive_registry.h"
#include "base/archive/sequential_archive.h"
#include "pane/model/volume_model_fixture.h"
#include "pane/model/volume_specifier.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;
using pane::VolumeSpecifierFields;
using pane::VolumeSpecifierPtr;

// Puts volume specifiers through the archive and checks what comes back. A test builds a specifier
// over a fake manager holding one volume, edits its fields, and then either inspects the
// dictionary of "vs" keys, sends the specifier through archive bytes and back, or decodes a
// hand-built dictionary directly. SetUp registers the specifier and fake manager classes first,
// because the archive names its classes and the decoder has to find them again. Copying is tested
// here too, since a copy likewise gets a manager of its own that starts out unconnected.
class VolumeSpecifierArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lookups must answer with their own keys, because one decoding case compares the size summary
    // with the text "VOLUME_CANT_DETERMINE_SIZE".
    useKeyTexts();
    ASSERT_TRUE(VolumeSpecifier::registerArchiveClass());
    ASSERT_TRUE(FakeFileManager::registerArchiveClass());
  }

  static std::optional<Bytes> archive(const VolumeSpecifierPtr& spec) { return archiveSequential(Value::object(spec)); }
  // Null means either that the bytes did not decode or that the outermost object is no volume
  // specifier; callers can't tell the two apart.
  static VolumeSpecifierPtr unarchive(const Bytes& bytes) {
    auto v = unarchiveSequential(bytes);
    return v ? std::dynamic_pointer_cast<VolumeSpecifier>(v->objectValue()) : nullptr;
  }
  static VolumeSpecifierPtr roundTrip(const VolumeSpecifierPtr& spec) {
    auto bytes = archive(spec);
    return bytes ? unarchive(*bytes) : nullptr;
  }
  // A dictionary decoded with a fake manager that knows no disks, so nothing is read live.
  static VolumeSpecifierPtr decode(Value::Dictionary keys) {
    // The dictionary is taken by value, so the caller's table stays as it was, and emplace leaves
    // a "vs17" entry that is already there alone.
    keys.emplace("vs17", Value::object(std::make_shared<FakeFileManager>()));
    return VolumeSpecifier::fromArchiveDictionary(keys);
  }
};

// Every archived field set to a value unlike its default.
void setEveryArchivedField(VolumeSpecifierFields& f) {
  f.volumeName = "Projects";
  f.volumeRootPath = "/media/projects";
  // Ten bytes: a little-endian length of 8, the media code reversed, flags of 3, and two bytes
  // beyond the 8-byte header. Anything shorter than the header would not be archived at all.
  f.serverMountInfo = Bytes{8, 0, 's', 'f', 'i', 'c', 3, 0, 9, 9};  // "cifs" in host order
  f.fsOnServer = true;
  f.fsOnRemovableMedia = true;
  f.supportsLargeFiles = true;
  f.supportsSymbolicLinks = true;
  f.nameLengthLimit = 143;
  f.creationDate = {0x0001, 0xC0FFEE01, 0x7FFF};
  f.blockSize = 8192;
  f.fileSystemID = 0x6578;
  f.signature = 0x482B;
  f.serverAlias = Bytes{1, 2, 3};
  f.serverURL = "smb://server/projects";
  f.serverMedia = 0x63696673;
  f.bufferSize = 1048576;
  f.encodeFileManager = true;
  f.caseSensitive = true;
  f.ignoresOwnership = true;
  f.readOnly = true;
  f.volumeFormat = "SMB";
  f.strictVolumeIdentification = true;
  f.supportsACLs = true;
  // Must be true for the round trip: decoding facts marked invalid clears the device model, the
  // disk image flag and the encryption flag, so the comparisons would fail.
  f.deviceInfoValid = true;
  f.deviceModel = "Model";
  f.deviceProtocol = "USB";
  f.deviceGUID = "AAAA";
  f.supportsHFSCompression = true;
  f.deviceLastKnownPartitionScheme = "GUID_partition_scheme";
  f.allowSmartScan = true;
  f.aggressiveSmartScan = true;
  f.assertOwnershipFlags = 0x9;
  f.volumeIconTIFF = Bytes{'I', 'I', '*', 0};
  f.isDiskImage = true;
  f.isDiskImageEncrypted = true;
  f.diskImagePath = "/media/data/projects.img";
  f.diskImageAlias = Bytes{4, 5};
  f.isFileVaultEncrypted = true;
  f.mediaGUID = "BBBB";
  f.isCoreStorageVolume = true;
  f.isSSD = true;
  f.isAPFSVolume = true;
  f.isAPFSGroupedVolume = true;
  f.apfsVolumeGroupID = "GGGG";
  f.apfsVolumeGroupList = Value(Value::Array{Value(Value::Dictionary{{"Role", Value("System")},
                                                                     {"DiskUUID", Value("AAAA")},
                                                                     {"MountPoint", Value("/")}})});
  // A grouped volume needs at least one role. With neither, decoding throws away the device facts
  // and the grouping.
  f.isAPFSSystemRoleVolume = true;
  f.isAPFSDataRoleVolume = false;
}

VolumeSpecifierPtr specifierWith(const std::shared_ptr<FakeFileManager>& fm,
                                 const std::function<void(VolumeSpecifierFields&)>& edit) {
  // The path is the root of the volume in dataVolume(), so the manager passed in should hold that
  // volume. The edit runs after the specifier is built and so overrides what was collected; when
  // there is no specifier it is skipped and null is returned.
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  if (spec) spec->updateFields(edit);
  return spec;
}

TEST_F(VolumeSpecifierArchiveTest, EveryKeyIsWrittenAndReadBack) {
  auto fm = fakeWith({dataVolume()});
  // A host name of its own shows later that the decoded manager came out of the archive and was
  // not simply made anew.
  fm->script([](FakeFileManager::Script& s) { s.hostName = "archived-host"; });
  auto parent = specifierWith(fm, [](VolumeSpecifierFields& f) { f.volumeName = "Holder"; });
  auto spec = specifierWith(fm, [&](VolumeSpecifierFields& f) {
    setEveryArchivedField(f);
    f.diskImageParentVolume = parent;
  });
  ASSERT_TRUE(spec);

  const auto keys = spec->archiveDictionary();
  std::vector<std::string> names;
  for (const auto& [k, v] : keys) names.push_back(k);
  std::vector<std::string> expected;
  // Numbers 0 to 48 without 13 give 48 keys, with number 31 spelled "vs31x". A new archive key has
  // to be added here or the comparison fails.
  for (int i = 0; i <= 48; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "vs%02d", i);
    if (i != 13) expected.push_back(i == 31 ? "vs31x" : key);  // "vs13" is only ever read
  }
  // Only the expected names are sorted, so the comparison also relies on the dictionary handing
  // out its keys in order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  auto back = roundTrip(spec);
  ASSERT_TRUE(back);
  const auto a = spec->fields(), b = back->fields();
  EXPECT_EQ(b.volumeName, a.volumeName);
  EXPECT_EQ(b.volumeRootPath, a.volumeRootPath);
  EXPECT_EQ(b.serverMountInfo, a.serverMountInfo);
  EXPECT_EQ(b.fsOnServer, a.fsOnServer);
  EXPECT_EQ(b.fsOnRemovableMedia, a.fsOnRemovableMedia);
  EXPECT_EQ(b.supportsLargeFiles, a.supportsLargeFiles);
  EXPECT_EQ(b.supportsSymbolicLinks, a.supportsSymbolicLinks);
  EXPECT_EQ(b.nameLengthLimit, a.nameLengthLimit);
  // Compared as raw bytes because the date is a packed struct: it has no padding to differ, and
  // its fields can't be bound to the references the matchers take.
  EXPECT_EQ(0, std::memcmp(&b.creationDate, &a.creationDate, sizeof a.creationDate));
  EXPECT_EQ(b.blockSize, a.blockSize);
  EXPECT_EQ(b.fileSystemID, a.fileSystemID);
  EXPECT_EQ(b.signature, a.signature);
  EXPECT_EQ(b.serverAlias, a.serverAlias);
  EXPECT_EQ(b.serverURL, a.serverURL);
  EXPECT_EQ(b.serverMedia, a.serverMedia);
  EXPECT_EQ(b.bufferSize, a.bufferSize);
  EXPECT_EQ(b.caseSensitive, a.caseSensitive);
  // An archived case entry settles the question. Only when the entry is missing does the decoded
  // specifier owe a test.
  EXPECT_FALSE(b.needsCaseSensitiveTest);
  EXPECT_EQ(b.ignoresOwnership, a.ignoresOwnership);
  EXPECT_EQ(b.readOnly, a.readOnly);
  EXPECT_EQ(b.volumeFormat, a.volumeFormat);
  EXPECT_EQ(b.strictVolumeIdentification, a.strictVolumeIdentification);
  EXPECT_EQ(b.supportsACLs, a.supportsACLs);
  EXPECT_TRUE(b.deviceInfoValid);
  // Archived device facts are usable at once but count as possibly stale, so they are valid and
  // marked for a refresh at the same time.
  EXPECT_TRUE(b.needsDeviceInfoRefresh);
  EXPECT_EQ(b.deviceModel, a.deviceModel);
  EXPECT_EQ(b.deviceProtocol, a.deviceProtocol);
  EXPECT_EQ(b.deviceGUID, a.deviceGUID);
  EXPECT_EQ(b.supportsHFSCompression, a.supportsHFSCompression);
  EXPECT_EQ(b.deviceLastKnownPartitionScheme, a.deviceLastKnownPartitionScheme);
  EXPECT_EQ(b.allowSmartScan, a.allowSmartScan);
  EXPECT_EQ(b.aggressiveSmartScan, a.aggressiveSmartScan);
  EXPECT_EQ(b.assertOwnershipFlags, a.assertOwnershipFlags);
  EXPECT_EQ(b.volumeIconTIFF, a.volumeIconTIFF);
  EXPECT_EQ(b.isDiskImage, a.isDiskImage);
  EXPECT_EQ(b.isDiskImageEncrypted, a.isDiskImageEncrypted);
  EXPECT_EQ(b.diskImagePath, a.diskImagePath);
  EXPECT_EQ(b.diskImageAlias, a.diskImageAlias);
  EXPECT_EQ(b.isFileVaultEncrypted, a.isFileVaultEncrypted);
  EXPECT_EQ(b.mediaGUID, a.mediaGUID);
  EXPECT_EQ(b.isCoreStorageVolume, a.isCoreStorageVolume);
  EXPECT_EQ(b.isSSD, a.isSSD);
  EXPECT_EQ(b.isAPFSVolume, a.isAPFSVolume);
  EXPECT_EQ(b.isAPFSGroupedVolume, a.isAPFSGroupedVolume);
  EXPECT_EQ(b.apfsVolumeGroupID, a.apfsVolumeGroupID);
  EXPECT_EQ(b.isAPFSSystemRoleVolume, a.isAPFSSystemRoleVolume);
  EXPECT_EQ(b.isAPFSDataRoleVolume, a.isAPFSDataRoleVolume);
  // Members lose their mount points until the group is collected again.
  ASSERT_TRUE(b.apfsVolumeGroupList);
  EXPECT_EQ(b.apfsVolumeGroupList->arrayValue().at(0).find("MountPoint"), nullptr);
  EXPECT_EQ(b.apfsVolumeGroupList->arrayValue().at(0).find("DiskUUID")->stringValue(), "AAAA");
  // The parent comes back with the archived manager, marked as a parent.
  ASSERT_TRUE(b.diskImageParentVolume);
  EXPECT_EQ(b.diskImageParentVolume->volumeName(), "Holder");
  EXPECT_TRUE(b.diskImageParentVolume->fields().isDiskImageParentVolume);
  auto manager = std::dynamic_pointer_cast<FakeFileManager>(back->fileManager());
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->hostName(), "archived-host");
  // Decoding restores the manager but does not connect it.
  EXPECT_FALSE(back->isConnected());
  // The parent shares the very same manager object as its child; the pointers are compared, not
  // the contents.
  EXPECT_EQ(b.diskImageParentVolume->fileManager(), back->fileManager());
}

TEST_F(VolumeSpecifierArchiveTest, MissingOrOddEntriesDecodeToTheirDefaults) {
  // Valid device facts that several cases start from: "vs24" marks them valid, "vs25" is the
  // model, and "vs27" and "vs36" are deliberately empty strings.
  const Value::Dictionary facts{{"vs24", Value::boolean(true)}, {"vs25", Value("Model")},
                                {"vs27", Value("")},            {"vs34", Value::boolean(true)},
                                {"vs36", Value("")},            {"vs38", Value::boolean(true)}};
  struct Case {
    const char* name;
    Value::Dictionary keys;
    std::function<void(const VolumeSpecifierFields&)> check;
  } cases[] = {
      {"no case entry: NO and a test owed", {},
       [](const auto& f) {
         EXPECT_FALSE(f.caseSensitive);
         EXPECT_TRUE(f.needsCaseSensitiveTest);
       }},
      {"no buffer size: 2 MiB", {}, [](const auto& f) { EXPECT_EQ(f.bufferSize, 2097152u); }},
      {"no smart-scan entries", {},
       [](const auto& f) {
         EXPECT_TRUE(f.allowSmartScan);
         EXPECT_FALSE(f.aggressiveSmartScan);
         EXPECT_EQ(f.volumePercentFull, -1.0f);
         EXPECT_EQ(f.volumeStatsSummary, "VOLUME_CANT_DETERMINE_SIZE");
       }},
      {"server without strictness, HFS+ signature", {{"vs03", Value::boolean(true)}, {"vs11", Value(0x482B)}},
       [](const auto& f) {
         // For a server volume the missing strictness is derived from the signature: 0x482B gives
         // strict, 0x4244 gives not strict. A local volume is strict even with 0x4244.
         EXPECT_TRUE(f.strictVolumeIdentification);
         // Smart scan is allowed by default, as the case above shows, but not on a server volume.
         EXPECT_FALSE(f.allowSmartScan);
       }},
      {"server without strictness, other signature", {{"vs03", Value::boolean(true)}, {"vs11", Value(0x4244)}},
       [](const auto& f) { EXPECT_FALSE(f.strictVolumeIdentification); }},
      {"local volume without strictness", {{"vs11", Value(0x4244)}},
       [](const auto& f) { EXPECT_TRUE(f.strictVolumeIdentification); }},
      {"device facts marked invalid clear everything else",
       [&] {
         auto k = facts;
         // Assigned by index because the copied table already holds "vs24" as true, which emplace
         // would leave in place.
         k["vs24"] = Value::boolean(false);
         return k;
       }(),
       [](const auto& f) {
         EXPECT_FALSE(f.deviceInfoValid);
         EXPECT_FALSE(f.deviceModel);
         EXPECT_FALSE(f.isDiskImage);
         EXPECT_FALSE(f.isFileVaultEncrypted);
       }},
      {"empty strings read as none", facts,
       [](const auto& f) {
         EXPECT_TRUE(f.deviceInfoValid);
         EXPECT_EQ(f.deviceModel, "Model");
         // These are optionals, so the check is that no value is present, not that the text is
         // empty.
         EXPECT_FALSE(f.deviceGUID);
         EXPECT_FALSE(f.diskImagePath);
         EXPECT_TRUE(f.isFileVaultEncrypted);
       }},
      {"a group with neither role has no device facts",
       [&] {
         auto k = facts;
         k["vs44"] = Value::boolean(true);
         k["vs45"] = Value("GGGG");
         return k;
       }(),
       [](const auto& f) {
         // "vs24" still says valid here. The group entries without a role entry are what overrule
         // it and drop both the facts and the grouping.
         EXPECT_FALSE(f.deviceInfoValid);
         EXPECT_FALSE(f.isAPFSGroupedVolume);
       }},
      {"no device entry and no disk information", {{"vs01", Value("/media/gone")}},
       [](const auto& f) { EXPECT_FALSE(f.deviceInfoValid); }},
      {"mount information under 8 bytes is ignored", {{"vs02", Value(Bytes{0, 7, 'a', 'f', 'p', 'm', 0})}},
       [](const auto& f) { EXPECT_FALSE(f.serverMountInfo); }},
      {"old icon entry when the new one is missing", {{"vs13", Value(Bytes{7})}},
       [](const auto& f) { EXPECT_EQ(f.volumeIconTIFF, Bytes{7}); }},
      {"new icon entry wins", {{"vs13", Value(Bytes{7})}, {"vs33", Value(Bytes{8})}},
       [](const auto& f) { EXPECT_EQ(f.volumeIconTIFF, Bytes{8}); }},
      {"ZFS with the HFS signature", {{"vs21", Value("ZFS")}, {"vs11", Value(0x4244)}},
       [](const auto& f) { EXPECT_EQ(f.signature, 0); }},
      {"short creation date is ignored", {{"vs08", Value(Bytes{1, 2, 3})}},
       [](const auto& f) {
         const uint32_t seconds = f.creationDate.lowSeconds;  // a packed field: copied, not bound
         EXPECT_EQ(seconds, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = decode(c.keys);
    // A null specifier ends the whole test and not just this case; the trace above names the case
    // that was running.
    ASSERT_TRUE(spec);
    c.check(spec->fields());
  }
}

TEST_F(VolumeSpecifierArchiveTest, MountInformationHeaderAndAFPFieldsAreBigEndianInTheArchive) {
  // Host order (little-endian): length 30, media "afpm", flags 0x0102, two bytes not swapped,
  // eight 16-bit words from 10 to 25, the words at 26 and 28, and two bytes after them.
  Bytes host{30, 0, 'm', 'p', 'f', 'a', 2, 1, 0xEE, 0xFF};
  // Each pass adds one 16-bit word, low byte first: 0x0A10 is stored as 10 0A. The archived form
  // below holds the same word as 0A 10.
  for (uint8_t i = 0; i < 8; ++i) host.insert(host.end(), {uint8_t(0x10 + i), 0x0A});
  host.insert(host.end(), {0x01, 0x00, 0x1C, 0x00, 0x77, 0x66});
  Bytes archived{0, 30, 'a', 'f', 'p', 'm', 1, 2, 0xEE, 0xFF};
  for (uint8_t i = 0; i < 8; ++i) archived.insert(archived.end(), {0x0A, uint8_t(0x10 + i)});
  // The words 1 and 28 at offsets 26 and 28 are swapped. The last two bytes lie past the stated
  // length of 30 and must come through unchanged.
  archived.insert(archived.end(), {0x00, 0x01, 0x00, 0x1C, 0x77, 0x66});
  // Another media code: only the header.
  const Bytes cifsHost{12, 0, 's', 'f', 'i', 'c', 0, 0, 1, 2, 3, 4};
  // The four bytes after the header keep their order, since only "afpm" information has further
  // fields to swap.
  const Bytes cifsArchived{0, 12, 'c', 'i', 'f', 's', 0, 0, 1, 2, 3, 4};

  struct Case {
    Bytes host, archived;
  } cases[] = {{host, archived}, {cifsHost, cifsArchived}};
  auto fm = fakeWith({dataVolume()});
  for (const auto& c : cases) {
    auto spec = specifierWith(fm, [&](VolumeSpecifierFields& f) { f.serverMountInfo = c.host; });
    ASSERT_TRUE(spec);
    const auto keys = spec->archiveDictionary();
    ASSERT_TRUE(keys.count("vs02"));
    // Writing and reading are checked separately against fixed bytes. A round trip alone would
    // also pass if neither side swapped anything.
    EXPECT_EQ(keys.at("vs02").dataValue(), c.archived);
    EXPECT_EQ(decode({{"vs02", Value(c.archived)}})->fields().serverMountInfo, c.host);
  }
  auto shortInfo = specifierWith(fm, [&](VolumeSpecifierFields& f) { f.serverMountInfo = Bytes{1, 2, 3}; });
  // Information too short for a header leaves the key out altogether, matching the decoder, which
  // ignores such an entry.
  EXPECT_FALSE(shortInfo->archiveDictionary().count("vs02"));
}

TEST_F(VolumeSpecifierArchiveTest, ManagerEntryOfAnotherClassFailsTheDecoding) {
  // A registered class that is no file manager, with a name as long as the fake's, so that
  // it can stand in its place inside an archive.
  struct Foreign : Archivable {
    std::string archiveClassName() const override { return "NotAFileManager"; }
    bool isEqualTo(const Archivable& o) const override { return &o == this; }
  };
  // The registry is shared, so this class is taken out again at the end of the test.
  ArchiveRegistry::shared().add(dictionaryArchiveClass(
      {{"NotAFileManager", 0}, {"NSObject", 0}}, [](const Archivable&) { return Value::Dictionary{{"host", Value("h")}}; },
      [](const Value::Dictionary&) -> std::shared_ptr<Archivable> { return std::make_shared<Foreign>(); }));

  auto fm = fakeWith({dataVolume()});
  // Without the manager in the archive its class name would not be in the bytes, and the search
  // below would find nothing to replace.
  auto spec = specifierWith(fm, [](VolumeSpecifierFields& f) { f.encodeFileManager = true; });
  auto bytes = archive(spec);
  ASSERT_TRUE(bytes);
  // Shows that the untouched bytes decode, so the later failure can only come from the changed
  // class name.
  ASSERT_TRUE(unarchive(*bytes));
  const std::string from = "FakeFileManager", to = "NotAFileManager";
  auto at = std::search(bytes->begin(), bytes->end(), from.begin(), from.end());
  ASSERT_NE(at, bytes->end());
  // Both names have 15 characters, so overwriting in place shifts nothing and leaves recorded
  // lengths correct.
  std::copy(to.begin(), to.end(), at);
  EXPECT_FALSE(unarchive(*bytes));
  // The same rule without any bytes: an object of the wrong class under "vs17" fails the decoding
  // instead of being ignored.
  EXPECT_FALSE(VolumeSpecifier::fromArchiveDictionary({{"vs17", Value::object(std::make_shared<Foreign>())}}));
  ArchiveRegistry::shared().remove("NotAFileManager");
}

TEST_F(VolumeSpecifierArchiveTest, NestedParentsAreReadFourDeep) {
  auto fm = fakeWith({dataVolume()});
  VolumeSpecifierPtr chain;
  // Built from the innermost level outwards: level 10 gets no parent, each later one holds the
  // chain so far, and the loop ends with level 0 outermost.
  for (int level = 10; level >= 0; --level) {
    chain = specifierWith(fm, [&](VolumeSpecifierFields& f) {
      f.volumeName = "level " + std::to_string(level);
      f.deviceInfoValid = true;
      f.isDiskImage = true;
      // Only the outermost level carries the manager; the check below shows that the decoded
      // parents take theirs from it.
      f.encodeFileManager = level == 0;
      // The edit runs inside specifierWith, before the assignment to chain, so this still reads
      // the previous level.
      f.diskImageParentVolume = chain;
    });
  }
  auto back = roundTrip(chain);
  ASSERT_TRUE(back);
  int depth = 0;
  for (auto p = back->fields().diskImageParentVolume; p; p = p->fields().diskImageParentVolume) {
    ++depth;
    EXPECT_EQ(p->volumeName(), "level " + std::to_string(depth));
    EXPECT_EQ(p->fileManager(), back->fileManager());
  }
  // Of the ten parents written, levels 1 to 4 come back and the rest are cut off, which bounds how
  // deep a nested archive is followed.
  EXPECT_EQ(depth, 4);
}

TEST_F(VolumeSpecifierArchiveTest, PasswordsAreNeverArchived) {
  auto spec = specifierWith(fakeWith({dataVolume()}), [](VolumeSpecifierFields& f) {
    f.deviceMountOptionPassword = "device-s3cret";
    f.diskImageMountOptionPassword = "image-s3cret";
    // Puts the manager into the bytes as well, so the search for the passwords covers its part
    // too.
    f.encodeFileManager = true;
  });
  auto bytes = archive(spec);
  ASSERT_TRUE(bytes);
  for (const std::string secret : {"device-s3cret", "image-s3cret"})
    EXPECT_EQ(std::search(bytes->begin(), bytes->end(), secret.begin(), secret.end()), bytes->end()) << secret;
  auto back = unarchive(*bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->fields().deviceMountOptionPassword);
  EXPECT_FALSE(back->fields().diskImageMountOptionPassword);
}

TEST_F(VolumeSpecifierArchiveTest, CopyIsNotConnectedUntilItsOwnManagerConnects) {
  auto fm = fakeWith({dataVolume()});
  auto parent = specifierWith(fm, [](VolumeSpecifierFields& f) { f.volumeName = "Holder"; });
  auto spec = specifierWith(fm, [&](VolumeSpecifierFields& f) {
    f.diskImageParentVolume = parent;
    // This and the next three fields belong to the running specifier, not to the volume's
    // identity. They are set so that the checks below can see the copy drop them.
    f.mountedByMe = true;
    f.inUse = true;
    f.volumeIconTIFF = Bytes{1};
    f.lastMountCheck = 5.0;
  });
  ASSERT_TRUE(spec->isConnected());

  auto copied = spec->copy();
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->isConnected());
  auto copiedManager = std::dynamic_pointer_cast<FakeFileManager>(copied->fileManager());
  ASSERT_TRUE(copiedManager);
  EXPECT_NE(copiedManager, fm);
  const auto f = copied->fields();
  EXPECT_EQ(f.volumeName, "Data");
  EXPECT_EQ(f.deviceGUID, spec->fields().deviceGUID);
  EXPECT_TRUE(f.volumeInfoValid);
  EXPECT_FALSE(f.mountedByMe);
  EXPECT_FALSE(f.inUse);
  // The icon is written to an archive, as the round trip shows, yet a copy leaves it behind.
  EXPECT_FALSE(f.volumeIconTIFF);
  EXPECT_FALSE(f.lastMountCheck);
  ASSERT_TRUE(f.diskImageParentVolume);
  // The parent is copied too, so the copy does not share it with the original.
  EXPECT_NE(f.diskImageParentVolume, parent);
  EXPECT_EQ(f.diskImageParentVolume->volumeName(), "Holder");
  EXPECT_TRUE(f.diskImageParentVolume->fields().isDiskImageParentVolume);

  copiedManager->connect();
  // Polled because the specifier learns of its manager's connection through queued work, so the
  // state may not have changed when connect returns.
  EXPECT_TRUE(eventually([&] { return copied->isConnected(); }));
  EXPECT_TRUE(spec->isConnected());
}

}  // namespace
}  // namespace ha::test
