// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>

#include "pane/model/host_delegate.h"
#include "platform/bundle.h"
#include "pane/model/volume_specifier.h"
#include "pane/model/volume_model_fixture.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

// The key texts make the expected summaries independent of the shipped wording. The host delegate
// is global, so TearDown removes one that a test installed, even when the test stopped at a failed
// assertion.
class VolumeSpecifierTest : public ::testing::Test {
 protected:
  void SetUp() override { useKeyTexts(); }
  void TearDown() override { pane::setHostDelegate(nullptr); }
};

TEST_F(VolumeSpecifierTest, BufferSizeComesFromTheVolumeGradeRoundedAndClamped) {
  // A negative grade is negated, rounded down to a multiple of 512 and then clamped. For -1000
  // that gives 512, raised to 1024; -1536 is three times 512 and stays; -200000000 is cut to
  // 134217728. Zero and positive grades give the default of 2097152.
  struct Case {
    int32_t grade;
    uint32_t buffer;
  } cases[] = {
      {-1048576, 1048576},      // a negative grade is the size asked for
      {65536, 2097152},         // a positive one leaves the default
      {0, 2097152},
      {-100, 1024},             // rounded down to 512s, then at least 1 KiB
      {-1000, 1024},
      {-1536, 1536},
      {-200000000, 134217728},  // at most 128 MiB
  };
  for (const auto& c : cases) {
    FakeVolume v = dataVolume();
    v.grade = c.grade;
    // The path lies below the mount point, so the grade must be found through the volume that
    // holds the folder.
    auto spec = VolumeSpecifier::withPath("/media/data/folder", fakeWith({v}));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->fields().bufferSize, c.buffer) << "grade " << c.grade;
  }
}

TEST_F(VolumeSpecifierTest, SizeSummaryNamesSentinelSizesAndLeavesAnEmptyVolumeWithoutPercentage) {
  // Two totals stand for "unknown" and "unbound" and are replaced by a text, yet volumeSize keeps
  // the number. The percentage is the used part: (1000000000 - 250000000) / 1000000000 gives 75. A
  // total of 0 or more free than total has no percentage and shows as -1; in the second case the
  // size is dropped to 0 as well.
  struct Case {
    uint64_t total, free;
    std::string summary;
    float percent;
    int64_t size;
  } cases[] = {
      {999999999999998, 0, "UNKNOWN_VOLUME_SIZE", 100.0f, 999999999999998},
      {999999999999999, 0, "UNBOUND_VOLUME_SIZE", 100.0f, 999999999999999},
      {1000000000, 250000000, "1 GB|250 MB|75.0", 75.0f, 1000000000},
      {0, 0, "|-1.0", -1.0f, 0},  // no division by zero
      {1000, 2000, "VOLUME_CANT_DETERMINE_SIZE", -1.0f, 0},  // more free than there is
  };
  for (const auto& c : cases) {
    FakeVolume v = dataVolume();
    v.totalBytes = c.total;
    v.freeBytes = c.free;
    // With blocks of 1 MiB the sentinel totals come to about 954 million blocks, which fits 32
    // bits. They are no multiple of the block size, so the exact sizes expected below cannot be
    // had from a whole number of blocks.
    v.blockSize = c.total > 0xFFFFFFFFu ? 1 << 20 : 1;  // block counts within 32 bits
    auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({v}));
    ASSERT_TRUE(spec);
    const auto f = spec->fields();
    EXPECT_EQ(f.volumeSize, c.size);
    EXPECT_FLOAT_EQ(f.volumePercentFull, c.percent) << c.total;
    // Just the end is compared, because the empty volume's row leaves open how its two zero sizes
    // are written before the last bar.
    EXPECT_TRUE(f.volumeStatsSummary.ends_with(c.summary)) << f.volumeStatsSummary;
  }
}

TEST_F(VolumeSpecifierTest, SummaryUsesTheHostsPercentageText) {
  // The delegate replaces just the percentage text. Its brackets cannot come from the built-in
  // formatting, so finding them after the last bar proves that the summary went through the host.
  struct Host : pane::HostDelegate {
    std::optional<std::string> oneDigitFloatString(double v) override { return "<" + std::to_string(int(v)) + ">"; }
  };
  pane::setHostDelegate(std::make_shared<Host>());
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  ASSERT_TRUE(spec);
  const std::string summary = spec->fields().volumeStatsSummary;
  EXPECT_EQ(summary.substr(summary.rfind('|') + 1), "<75>");
}

TEST_F(VolumeSpecifierTest, ZFSFormatWithTheHFSSignatureReportsSignatureZero) {
  // 0x4244 is the HFS signature and 0x482B that of HFS Plus. Both conditions are needed for the
  // zero: the format has to contain "ZFS", anywhere in the text, and the signature has to be
  // 0x4244. The last two rows each break one of them and keep their signature.
  struct Case {
    std::string format;
    uint16_t signature, expected;
  } cases[] = {
      {"ZFS", 0x4244, 0},
      {"OpenZFS pool", 0x4244, 0},
      {"ZFS", 0x482B, 0x482B},
      {"ext4", 0x4244, 0x4244},
  };
  for (const auto& c : cases) {
    FakeVolume v = dataVolume();
    v.format = c.format;
    v.signature = c.signature;
    auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({v}));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->fields().signature, c.expected) << c.format;
  }
}

TEST_F(VolumeSpecifierTest, CapabilitiesComeFromParameterBitsAndMountFlags) {
  FakeVolume v = dataVolume();
  // The symbolic link bit is left out on purpose among bits that are set, so the one false
  // capability below shows that each flag follows its own bit.
  v.extendedAttributes = pane::kVolParmRemovable | pane::kVolParmLargeFiles | pane::kVolParmACLs |
                         pane::kVolParmCaseSensitive;
  v.mountFlags = pane::kMountReadOnly | pane::kMountIgnoreOwnership;
  // Compression is reported through the format capabilities, apart from the parameter bits and the
  // mount flags.
  v.formatCapabilities = {{pane::kFormatCompression, pane::kFormatCompression}};
  v.maxNameLength = 143;
  v.alias = Bytes{1, 2, 3};
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({v}));
  ASSERT_TRUE(spec);
  const auto f = spec->fields();
  EXPECT_TRUE(f.volumeInfoValid);
  EXPECT_TRUE(f.fsOnRemovableMedia);
  EXPECT_TRUE(f.supportsLargeFiles);
  EXPECT_FALSE(f.supportsSymbolicLinks);
  EXPECT_TRUE(f.supportsACLs);
  EXPECT_TRUE(f.caseSensitive);
  EXPECT_TRUE(f.readOnly);
  EXPECT_TRUE(f.ignoresOwnership);
  EXPECT_TRUE(f.supportsHFSCompression);
  EXPECT_EQ(f.nameLengthLimit, 143);
  EXPECT_EQ(f.volumeRootPath, "/media/data");
  EXPECT_EQ(f.mountCheckPath, "/media/data");
  EXPECT_EQ(f.serverAlias, (Bytes{1, 2, 3}));  // removable media keep an alias of their root
  EXPECT_FALSE(f.strictVolumeIdentification);
}

// Accessors whose names differ from their facts: each pair reads back what it wrote and
// leaves the neighbouring flags alone.
TEST_F(VolumeSpecifierTest, RenamedAccessorsReachTheirOwnFacts) {
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  ASSERT_TRUE(spec);
  // The flags are switched in overlapping steps: removable media is turned on while the server
  // flag is still set, and the server flag is then cleared. A setter that wrote to its neighbour,
  // or cleared it, would show in one of the checks between.
  spec->setFsOnServer(true);
  EXPECT_TRUE(spec->isFileServer());
  EXPECT_FALSE(spec->isRemovableMedia());
  spec->setFsOnRemovableMedia(true);
  spec->setFsOnServer(false);
  EXPECT_TRUE(spec->isRemovableMedia());
  EXPECT_FALSE(spec->isFileServer());
  spec->setIgnoresOwnership(true);
  EXPECT_TRUE(spec->arePermissionsIgnored());
  EXPECT_FALSE(spec->isReadOnly());
  spec->setReadOnly(true);
  spec->setIgnoresOwnership(false);
  EXPECT_TRUE(spec->isReadOnly());
  EXPECT_FALSE(spec->arePermissionsIgnored());
  spec->setCaseSensitive(true);
  EXPECT_TRUE(spec->isCaseSensitive());
  spec->setVolumeRootPath("/media/moved");
  EXPECT_EQ(spec->volumePath(), "/media/moved");
  spec->setVolumeAlias(Bytes{4, 5});
  EXPECT_EQ(spec->volumeAlias(), (Bytes{4, 5}));
  spec->setServerURL("smb://server/share");
  EXPECT_EQ(spec->url(), "smb://server/share");
  spec->setVolumeStatsSummary("1 TB, 250 GB free");
  EXPECT_EQ(spec->volumeStatsSummary(), "1 TB, 250 GB free");
}

TEST_F(VolumeSpecifierTest, DeviceFactsComeFromTheDiskInformation) {
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  ASSERT_TRUE(spec);
  const auto f = spec->fields();
  EXPECT_TRUE(f.deviceInfoValid);
  EXPECT_EQ(f.deviceGUID, "6F1B0A52-1D0C-4C3B-9E55-0A9C6E1F7A11");
  EXPECT_EQ(f.mediaGUID, "0B7E2C11-7A3D-4E4F-8C21-5D6E7F809A1B");
  EXPECT_EQ(f.deviceModel, "Samsung SSD 870");
  EXPECT_EQ(f.deviceProtocol, "SATA");
  EXPECT_TRUE(f.isSSD);
  EXPECT_FALSE(f.isDiskImage);

  // An empty dictionary stands for a disk that tells nothing. The volume's own facts stay valid
  // and deviceInfoValid alone is false, so code that uses the GUID has to check the device facts
  // separately.
  FakeVolume bare = dataVolume();
  bare.diskInformation = Value::dictionary();
  auto without = VolumeSpecifier::withPath("/media/data", fakeWith({bare}));
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->fields().volumeInfoValid);
  EXPECT_FALSE(without->fields().deviceInfoValid);
  EXPECT_FALSE(without->fields().deviceGUID);
}

TEST_F(VolumeSpecifierTest, DiskImageGetsTheSpecifierOfTheVolumeHoldingItsFile) {
  FakeVolume image = dataVolume();
  image.root = "/media/image";
  image.name = "Image";
  image.diskInformation.set("isDiskImage", Value::boolean(true));
  // The image itself says it is no SSD while the volume holding it is one. The true value expected
  // at the end can therefore come from nowhere but the parent.
  image.diskInformation.set("isSSD", Value::boolean(false));
  image.diskInformation.set("DAVolumeName", Value("Image"));
  image.diskInformation.set("diskImagePath", Value("/media/data/disk.img"));
  // Both volumes must be known to the same manager: the parent is found from the path of the image
  // file, /media/data/disk.img, which lies on the volume mounted at /media/data.
  auto spec = VolumeSpecifier::withPath("/media/image", fakeWith({dataVolume(), image}));
  ASSERT_TRUE(spec);
  const auto f = spec->fields();
  EXPECT_TRUE(f.isDiskImage);
  ASSERT_TRUE(f.diskImageParentVolume);
  EXPECT_EQ(f.diskImageParentVolume->volumeName(), "Data");
  EXPECT_TRUE(f.diskImageParentVolume->fields().isDiskImageParentVolume);
  EXPECT_TRUE(f.isSSD);  // taken from the volume holding the image
}

TEST_F(VolumeSpecifierTest, ServerVolumeHasNoDeviceFactsAndLooseIdentification) {
  FakeVolume server = dataVolume();
  server.root = "/media/share";
  server.serverAddress = 0x7FFFFFFF;
  server.serverURL = "smb://host/share";
  server.alias = Bytes{9};
  server.volumeRefNum = -104;
  // The first two bytes are the record's length, 12, in little-endian order. The next four, read
  // as one little-endian number, give 0x63696673, whose bytes from the top spell "cifs"; that is
  // the serverMedia expected below.
  server.mountInfo = {12, 0, 's', 'f', 'i', 'c', 0, 0, 1, 2, 3, 4};  // "cifs" in host order
  auto fm = fakeWith({server});
  auto spec = VolumeSpecifier::withPath("/media/share", fm);
  ASSERT_TRUE(spec);
  const auto f = spec->fields();
  EXPECT_TRUE(f.fsOnServer);
  EXPECT_EQ(f.serverURL, "smb://host/share");
  EXPECT_EQ(f.serverAlias, Bytes{9});
  // Its mount information, found by the volume number of the path's attribute record.
  EXPECT_EQ(f.serverMountInfo, (Bytes{12, 0, 's', 'f', 'i', 'c', 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(f.serverMedia, 0x63696673u);
  EXPECT_EQ(fm->countCalls("getVolMountInfoForVolume -104"), 1u);
  EXPECT_FALSE(f.deviceInfoValid);
  EXPECT_FALSE(f.allowSmartScan);
  // The disk is not asked at all for a server volume, which is more than the answer being ignored.
  EXPECT_EQ(fm->countCalls("getDetailedDiskInformation"), 0u);
  // The manager's tuning waits for device facts, which a server volume never has.
  EXPECT_EQ(fm->altAPIBehaviors() & pane::kVolumeAltAPIBits, 0u);
}

TEST_F(VolumeSpecifierTest, ManagerUsesItsAlternateCallsForAPFSVolumesOnly) {
  // The bits concerned are 0x211. An APFS volume adds them, so 0x4 becomes 0x215; another volume
  // removes them, so 0x213 becomes 0x2. In both directions the manager's other bits survive.
  struct Case {
    bool apfs;
    uint64_t before, after;
  } cases[] = {{true, 0x0, 0x211}, {true, 0x4, 0x215}, {false, 0x213, 0x2}, {false, 0x0, 0x0}};
  for (const auto& c : cases) {
    FakeVolume v = dataVolume();
    v.diskInformation.set("isAPFS", Value::boolean(c.apfs));
    auto fm = fakeWith({v});
    // Set before the specifier is made, because making it is what changes the manager's behaviour
    // bits.
    fm->setAltAPIBehaviors(c.before);
    ASSERT_TRUE(VolumeSpecifier::withPath("/media/data", fm));
    EXPECT_EQ(fm->altAPIBehaviors(), c.after) << c.apfs << " " << c.before;
  }
}

TEST_F(VolumeSpecifierTest, CaseTestIsOwedWhereTheManagerDoesNotTrustTheVolume) {
  struct Host : pane::HostDelegate {
    bool force = false;
    std::optional<Value> getPrivatePropertyForKey(const std::string& key) override {
      if (key == "VolumeSpecForceCaseTest" && force) return Value::boolean(true);
      return std::nullopt;
    }
  };
  auto host = std::make_shared<Host>();
  pane::setHostDelegate(host);
  // The test is owed when the manager does not vouch for the volume and at least one more reason
  // holds: the case bit, a server, or the host's wish. Trust wins over them, as the first row
  // shows with both the case bit and the forced test set.
  struct Case {
    bool trust, caseBit, server, force, owed;
  } cases[] = {
      {true, true, false, true, false},    // the manager's answer stands
      {false, true, false, false, true},   // the volume says case-sensitive: check it
      {false, false, false, false, false},
      {false, false, false, true, true},   // the host asks for the test everywhere
      {false, false, true, false, true},   // servers are always checked
  };
  for (const auto& c : cases) {
    FakeVolume v = dataVolume();
    if (c.caseBit) v.extendedAttributes |= pane::kVolParmCaseSensitive;
    if (c.server) v.serverAddress = 0x7FFFFFFF;
    auto fm = fakeWith({v});
    fm->script([&](FakeFileManager::Script& s) { s.trustCaseSensitivity = c.trust; });
    // Has to be set before withPath, since the host's property is consulted while the facts are
    // collected; changing it later would leave needsCaseSensitiveTest as it was.
    host->force = c.force;
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->fields().needsCaseSensitiveTest, c.owed)
        << c.trust << c.caseBit << c.server << c.force;
  }
}

TEST(HostDelegate, AbsentPropertiesReadAsZeroAndPercentagesWithOneDecimal) {
  // This test has no fixture to clean up for it, so it removes the delegate itself, here and at
  // its end.
  pane::setHostDelegate(nullptr);
  EXPECT_EQ(pane::hostPrivateNumber("DefaultCopyBuffer"), 0.0);
  EXPECT_FALSE(pane::hostPrivateFlag("UseCarbonWithAFP"));
  EXPECT_EQ(pane::oneDigitFloatString(75.04), "75.0");
  EXPECT_EQ(pane::oneDigitFloatString(-1), "-1.0");
  struct Host : pane::HostDelegate {
    std::optional<Value> getPrivatePropertyForKey(const std::string& key) override {
      if (key == "DefaultCopyBuffer") return Value(4194304);
      return std::nullopt;
    }
  };
  pane::setHostDelegate(std::make_shared<Host>());
  EXPECT_EQ(pane::hostPrivateNumber("DefaultCopyBuffer"), 4194304.0);
  EXPECT_EQ(pane::hostPrivateNumber("VolumeScanTimeout"), 0.0);
  // 2.25 is exact in binary and lies halfway between two results; printf-style rounding takes the
  // even digit and gives 2.2, not 2.3. The delegate of this test does not override the text, so
  // the built-in formatting is used.
  EXPECT_EQ(pane::oneDigitFloatString(2.25), "2.2");  // the delegate has no text of its own
  pane::setHostDelegate(nullptr);
}

TEST_F(VolumeSpecifierTest, CollectionRunsInOneCompoundTaskClosedWithItsSuccess) {
  auto fm = fakeWith({dataVolume()});
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  ASSERT_TRUE(spec);
  const auto calls = fm->calls();
  ASSERT_FALSE(calls.empty());
  // No wait is needed: both tasks are over when withPath returns for a connected manager. The
  // counts are exact, so a task opened twice, left open or closed as failed would show.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginCompoundTask 128 /media/data"), 2);  // collection, refresh
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "endCompoundTask YES"), 2);
}

TEST_F(VolumeSpecifierTest, FailedCollectionIsRedoneWhenTheManagerReconnects) {
  auto fm = fakeWith({dataVolume()});
  // One failing call is enough to make the collection fail. The specifier is returned all the
  // same, with its facts marked invalid, and keeps listening to the manager.
  fm->script([](FakeFileManager::Script& s) { s.failures["getParmsForVolumeAtPath"] = 1000; });
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  ASSERT_TRUE(spec);
  spec->opQueue().waitAll();
  EXPECT_FALSE(spec->fields().volumeInfoValid);
  EXPECT_EQ(spec->fields().volumeStatsSummary, "VOLUME_CANT_DETERMINE_SIZE");
  EXPECT_TRUE(fm->calls().back().starts_with("endCompoundTask NO"));

  // The manager has to be able to answer before it reconnects, because the reconnection is what
  // starts the new collection.
  fm->script([](FakeFileManager::Script& s) { s.failures.clear(); });

  fm->setConnected(false);
  // The disconnection has to reach the specifier before the manager connects again, otherwise the
  // test could not tell whether it saw a reconnection at all.
  ASSERT_TRUE(eventually([&] { return !spec->isConnected(); }));
  fm->setConnected(true);
  ASSERT_TRUE(eventually([&] { return spec->fields().volumeInfoValid; }));
  EXPECT_TRUE(spec->isConnected());
  EXPECT_EQ(spec->volumeName(), "Data");
  // Waited for on its own: the sizes come from the refresh that follows the collection and can
  // land after volumeInfoValid is already true.
  EXPECT_TRUE(eventually([&] { return spec->fields().volumeSize == 1000000000; }));
}

// A setting made while a collection or a refresh reads the volume stays, and what they read
// still lands: each writes back only the facts it changed.
TEST_F(VolumeSpecifierTest, SettingsMadeDuringACollectionOrARefreshStay) {
  auto fm = fakeWith({dataVolume()});
  // The first collection fails so that a second one is owed. The hook below can then be installed
  // with a live specifier to write to, and it runs inside that second collection.
  fm->script([](FakeFileManager::Script& s) { s.failures["getParmsForVolumeAtPath"] = 1000; });
  auto specifier = VolumeSpecifier::withPath("/media/data", fm);  // this first collection fails
  ASSERT_TRUE(specifier);
  specifier->opQueue().waitAll();
  ASSERT_FALSE(specifier->fields().volumeInfoValid);

  std::atomic<int> settingsMade = 0;
  // The hook is stored in the manager's script, so a strong pointer there would keep the specifier
  // alive for as long as the script holds the hook.
  std::weak_ptr<VolumeSpecifier> weak = specifier;
  fm->script([&](FakeFileManager::Script& s) {
    s.failures.clear();
    // Changed from the 250000000 of the first attempt, so that finding 400000000 later proves the
    // new reading was written back along with the settings.
    s.volumes[0].freeBytes = 400000000;
    s.duringCall = [&settingsMade, weak](std::string_view call) {
      auto target = weak.lock();
      // Other calls to the manager pass through untouched. The settings are thus made at a known
      // point: while the volume's information is being read and before the result is written back.
      if (call != "getInfoForVolumeAtPath" || !target) return;
      const int n = ++settingsMade;
      target->updateFields([&](pane::VolumeSpecifierFields& f) {
        // Each run writes a different value: 1 during the collection, 2 during the refresh.
        // Writing back a whole copy of the fields taken before the read would bring an older value
        // back.
        f.assertOwnershipFlags = uint16_t(n);
        f.diskImageMountOptionPassword = "secret " + std::to_string(n);
      });
    };
  });
  // Collected again on reconnection; the collection and the refresh it runs each read the
  // volume's information once.
  fm->setConnected(false);
  ASSERT_TRUE(eventually([&] { return !specifier->isConnected(); }));
  fm->setConnected(true);
  ASSERT_TRUE(eventually([&] { return specifier->fields().volumeInfoValid; }));
  // volumeInfoValid turns true before the refresh has ended, so the queue is drained first;
  // otherwise settingsMade could still be 1.
  specifier->opQueue().waitAll();
  ASSERT_EQ(settingsMade.load(), 2);
  auto f = specifier->fields();
  EXPECT_EQ(f.assertOwnershipFlags, 2);
  EXPECT_EQ(f.diskImageMountOptionPassword, "secret 2");
  EXPECT_EQ(f.volumeName, "Data");
  EXPECT_EQ(f.deviceModel, "Samsung SSD 870");
  EXPECT_EQ(f.volumeFreeSpace, 400000000);

  // A refresh alone, on this thread.
  fm->script([](FakeFileManager::Script& s) { s.volumes[0].freeBytes = 300000000; });
  // Runs on the calling thread, so its results can be read at once. The hook fires a third time,
  // which gives the 3 and "secret 3" below.
  specifier->refreshDynamicProperties();
  f = specifier->fields();
  EXPECT_EQ(f.assertOwnershipFlags, 3);
  EXPECT_EQ(f.diskImageMountOptionPassword, "secret 3");
  EXPECT_EQ(f.volumeFreeSpace, 300000000);
  EXPECT_TRUE(f.volumeInfoValid);
  // The hook refers to the local counter settingsMade, which is destroyed before the manager; it
  // is taken out while the counter still exists.
  fm->script([](FakeFileManager::Script& s) { s.duringCall = nullptr; });
}

TEST_F(VolumeSpecifierTest, DisconnectionShowsUnknownSizes) {
  auto fm = fakeWith({dataVolume()});
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->fields().volumeSize, 1000000000);
  fm->setConnected(false);
  // The change arrives asynchronously, so the size is waited for; the percentage and the summary
  // are expected to have changed with it. The sizes are reset because they can no longer be
  // checked, while the collected facts remain.
  ASSERT_TRUE(eventually([&] { return spec->fields().volumeSize == 0; }));
  EXPECT_EQ(spec->fields().volumePercentFull, -1.0f);
  EXPECT_EQ(spec->fields().volumeStatsSummary, "VOLUME_CANT_DETERMINE_SIZE");
  EXPECT_TRUE(spec->fields().volumeInfoValid);  // what was collected stays
}

TEST_F(VolumeSpecifierTest, RemoteManagerIsConnectedInTheBackgroundAndLocalFailureGivesNothing) {
  // The manager starts out disconnected. withPath returns a specifier before the connection is
  // made, and the facts follow later, hence the wait.
  auto remote = fakeWith({dataVolume()}, false);
  auto spec = VolumeSpecifier::withPath("/media/data", remote);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(eventually([&] { return spec->fields().volumeInfoValid; }));

  auto local = fakeWith({dataVolume()}, false);
  local->script([](FakeFileManager::Script& s) {
    s.local = true;
    // A local manager that cannot connect gives no specifier at all, unlike a remote one. With an
    // optional to fill, withFileManager also reports why; the manager's last error being 0, the
    // error falls in the OSStatus domain.
    s.connectSucceeds = false;
  });
  EXPECT_FALSE(VolumeSpecifier::withPath("/media/data", local));

  std::optional<pane::SpecifierError> error;
  EXPECT_FALSE(VolumeSpecifier::withFileManager(local, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, pane::SpecifierError::Domain::OSStatus);  // last error 0
}

TEST(VolumeModelTexts, EveryKeyHasAShippedText) {
  Bundle resources(std::string(HA_SOURCE_DIR) + "/resources");
  // A key without a text comes back as the key itself, so a difference proves that the shipped
  // resources have one. The tests above work with the keys and would not notice a text that is
  // missing.
  for (const std::string key : {"VOLUME_CANT_DETERMINE_SIZE", "UNBOUND_VOLUME_SIZE", "UNKNOWN_VOLUME_SIZE"})
    EXPECT_NE(resources.localizedString(key, "VolumeModel"), key);
  EXPECT_EQ(fillPlaceholders(resources.localizedString("VOLUME_SIZE_FORMAT", "VolumeModel"), {"1 GB", "250 MB", "75.0"}),
            "1 GB total, 250 MB free (75.0% full)");
}

TEST(EjectUnmountApproval, DissentsOnlyForASessionHolderInUseAndNotUnmountingItself) {
  const std::string uuid = "6F1B0A52-1D0C-4C3B-9E55-0A9C6E1F7A11";
  // The facts stand in the order session held, in use, unmounting itself, own volume UUID; the
  // disk is the one about to be unmounted. Each row after the first changes one thing and thereby
  // loses the dissent, so all the conditions are needed together. A missing UUID on either side
  // counts as no match.
  struct Case {
    pane::UnmountApprovalFacts facts;
    std::optional<std::string> disk;
    bool dissent;
  } cases[] = {
      {{true, true, false, uuid}, uuid, true},
      {{false, true, false, uuid}, uuid, false},  // no session: what every specifier here has
      {{true, false, false, uuid}, uuid, false},
      {{true, true, true, uuid}, uuid, false},
      {{true, true, false, uuid}, "OTHER", false},
      {{true, true, false, std::nullopt}, uuid, false},
      {{true, true, false, uuid}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto answer = pane::ejectUnmountApproval(c.facts, c.disk);
    EXPECT_EQ(answer.has_value(), c.dissent);
    if (answer) {
      // An answer is a dissent that carries this status; approval is the absence of an answer, not
      // a status of zero.
      EXPECT_EQ(*answer, 0xF8DA0004u);
    }
  }
}

TEST_F(VolumeSpecifierTest, InUseBlocksNoUnmount) {
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  ASSERT_TRUE(spec);
  // In use is set and the disk asked about is the specifier's own, so two conditions for a dissent
  // hold. It is the missing session that still lets the unmount pass.
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.inUse = true; });
  EXPECT_FALSE(spec->unmountApproval(spec->fields().deviceGUID));
}

}  // namespace
}  // namespace ha::test
