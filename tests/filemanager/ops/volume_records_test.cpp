// labels: unit
// The volume records from a volume's facts: the type table, remount URLs, the attribute
// bits and fields of both records; the records by number; and the list of local volumes
// from a mount-table fixture, with a probe that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/ops/local_volumes.h"
#include "filemanager/ops/volume_records.h"
#include "../memory_store.h"
#include "support/test_paths.h"

using namespace ha;
using namespace ha::ops;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HA_TESTDATA_DIR) + "/volumes/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VolumeTypeTable, LinuxTypesTakeThePlatformsNamesThenTheTableOrTheirLetters) {
  struct Case {
    const char* linuxType;
    uint16_t id, signature;
  } cases[] = {
      {"ext4", 0x6578, 0x7434}, {"xfs", 0x7866, 0x7300},   {"btrfs", 0x6274, 0x7266}, {"ntfs", 0x6E74, 0x6673},
      {"vfat", 0x4953, 0x4244}, {"hfsplus", 0, 0x482B},    {"cifs", 0x6375, 0x4244},  {"smb3", 0x6375, 0x4244},
      {"exfat", 0x7846, 0x4244}, {"apfs", 0x6375, 0x4244}, {"nfs", 0x6E66, 0x7300},   {"", 0, 0},
  };
  for (const auto& c : cases) {
    const auto [id, signature] = fileSystemIDAndSignature(platformTypeName(c.linuxType));
    EXPECT_EQ(id, c.id) << c.linuxType;
    EXPECT_EQ(signature, c.signature) << c.linuxType;
  }
}

TEST(VolumeRemountURL, NetworkSourcesBecomeServerURLsAndLocalOnesNone) {
  struct Case {
    const char *type, *source;
    std::optional<std::string> url;
  } cases[] = {
      {"nfs", "filer:/exports/home", "nfs://filer/exports/home"},
      {"nfs4", "filer:/", "nfs://filer/"},
      {"cifs", "//nas/share", "smb://nas/share"},
      {"smb3", "//nas/My Share", "smb://nas/My%20Share"},
      {"fuse.sshfs", "me@host:/srv", std::nullopt},
      {"ext4", "/dev/loop3", std::nullopt},
  };
  for (const auto& c : cases) {
    VolumeFacts f;
    f.fsType = c.type;
    f.source = c.source;
    EXPECT_EQ(remountURL(f), c.url) << c.type << " " << c.source;
  }
}

VolumeFacts diskFacts(const std::string& type, bool removable, const std::string& bus) {
  VolumeFacts f;
  f.fsType = type;
  f.source = "/dev/sdb1";
  f.mountPoint = "/run/media/alice/STICK";
  f.blockSize = 4096;
  f.ioSize = 65536;
  f.blocks = 1000;
  f.freeBlocks = 300;
  f.availableBlocks = 250;
  f.files = 500;
  f.freeFiles = 120;
  f.nameMax = 255;
  f.createdSeconds = 1700000000;
  BlockDeviceFacts d;
  d.name = "sdb1";
  d.removable = removable;
  d.bus = bus;
  f.blockDevice = d;
  return f;
}

TEST(VolumeParameterRecord, BitsFollowTheVolumesTypeBusAndName) {
  constexpr int32_t kAlways = kVolSupportsLongNames | kVolSupportsMultiScriptNames | kVolSupportsExclusiveLocks;
  struct Case {
    const char* what;
    VolumeFacts facts;
    bool hidden;
    int32_t bits;
  } cases[] = {
      {"internal ext4", diskFacts("ext4", false, "ata"), false,
       kAlways | kVolSupports2TBFiles | kVolSupportsSymbolicLinks | kVolSupportsJournaling | kVolIsOnInternalBus |
           kVolIsCaseSensitive | kVolIsCasePreserving | kVolSupportsExtendedFileSecurity},
      {"removable FAT stick, hidden name", diskFacts("vfat", true, "usb"), true,
       kAlways | kVolIsEjectable | kVolIsRemovable | kVolIsCasePreserving | kVolNoRootTimes | kVolDoNotDisplay},
      {"fixed USB disk", diskFacts("xfs", false, "usb"), false,
       kAlways | kVolSupports2TBFiles | kVolSupportsSymbolicLinks | kVolSupportsJournaling | kVolIsCaseSensitive |
           kVolIsCasePreserving | kVolSupportsExtendedFileSecurity},
  };
  for (const auto& c : cases) {
    const auto p = volumeParmsOf(c.facts, c.hidden);
    EXPECT_EQ(p.vMVersion, 5) << c.what;
    EXPECT_EQ(p.vMExtendedAttributes, c.bits) << c.what << std::hex << " got " << p.vMExtendedAttributes;
    EXPECT_EQ(p.vMServerAdr, 0) << c.what;
    EXPECT_EQ(p.vMVolumeGrade, 65536) << c.what;
    EXPECT_EQ(p.vMMaxNameLength, 255u) << c.what;
    EXPECT_NE(p.vMDeviceID, 0u) << c.what;
  }

  VolumeFacts share;
  share.fsType = "cifs";
  share.source = "//nas/share";
  share.options = "rw,nolock";
  const auto p = volumeParmsOf(share, false);
  EXPECT_EQ(p.vMServerAdr, kServerVolumeAddress);
  EXPECT_EQ(p.vMDeviceID, 0u) << "a share has no device node";
  EXPECT_EQ(p.vMExtendedAttributes & (kVolSupportsExclusiveLocks | kVolIsOnInternalBus | kVolNoVolumeSizes),
            kVolNoVolumeSizes);
  EXPECT_EQ(deviceNameOf(share), std::nullopt);
  EXPECT_EQ(deviceNameOf(diskFacts("ext4", false, "ata")), "sdb1");
}

TEST(VolumeInformationRecord, SizesCountsDatesAndTypeComeFromTheFacts) {
  const auto v = volumeInfoOf(diskFacts("ntfs", false, "ata"), 1700000100);
  EXPECT_EQ(v.totalBytes, 1000u * 4096);
  EXPECT_EQ(v.freeBytes, 250u * 4096) << "the capacity available to users";
  EXPECT_EQ(v.blockSize, 4096u);
  EXPECT_EQ(v.totalBlocks, 1000u);
  EXPECT_EQ(v.freeBlocks, 300u);
  EXPECT_EQ(v.fileCount, 380u);
  EXPECT_EQ(v.filesystemID, 0x6E74);
  EXPECT_EQ(v.signature, 0x6673);
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  GU_UnixTimeFromUTCDateTime(v.createDate, &seconds, &nanoseconds);
  EXPECT_EQ(seconds, 1700000000);
  GU_UnixTimeFromUTCDateTime(v.modifyDate, &seconds, &nanoseconds);
  EXPECT_EQ(seconds, 1700000100);
  EXPECT_EQ(v.folderCount, 0u);
  EXPECT_EQ(v.driverRefNum, 0);
}

struct VolumesOverAFixture : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  void SetUp() override {
    store.mountInfo = fixture("mountinfo-listing.txt");
    ASSERT_FALSE(store.mountInfo.empty());
    for (const char* p : {"/", "/mnt", "/mnt/nas", "/mnt/nas/docs", "/mnt/data"}) store.add(p, macfs::ItemKind::Directory);
  }
};

TEST_F(VolumesOverAFixture, RemountURLOfAShareAndNoneOfALocalVolume) {
  auto share = getURLForServerVolumePath(*fm, store, std::string("/mnt/nas/docs"));
  EXPECT_EQ(share.value.code, 0);
  EXPECT_EQ(share.value.url, "smb://nas/share");
  auto local = getURLForServerVolumePath(*fm, store, std::string("/mnt/data"));
  EXPECT_EQ(local.value.code, 65);
  EXPECT_EQ(local.leaves, LastError::code(65));
  EXPECT_EQ(getURLForServerVolumePath(*fm, store, std::nullopt).value.code, kParamErr);
}

TEST_F(VolumesOverAFixture, ANumberNamingNoVolumeAnswersMinus35AndNoMountRecordExists) {
  int16_t unused = -1;
  const auto table = store.mountTable();
  for (int16_t n = -100; n > -32100; --n) {
    bool taken = false;
    for (const auto& e : table.entries()) taken |= macfs::volumeRefNum(e.device) == n;
    if (!taken) {
      unused = n;
      break;
    }
  }
  EXPECT_EQ(getParmsForVolume(*fm, store, unused).value.code, kNoSuchVolumeErr);
  EXPECT_EQ(getInfoForVolume(*fm, store, unused).value.code, kNoSuchVolumeErr);
  EXPECT_EQ(getURLForVolume(*fm, store, unused).value.code, kNoSuchVolumeErr);

  const int16_t nas = macfs::volumeRefNum(uint64_t(0) << 32 | 50);
  auto url = getURLForVolume(*fm, store, nas).value;
  EXPECT_EQ(url.url, "file:///mnt/nas/");
  auto size = getMountInfoSizeForVolume(*fm, store, nas);
  EXPECT_EQ(size.value, 0);
  EXPECT_EQ(size.leaves, LastError::code(kParamErr));
  auto parms = getParmsForVolume(*fm, store, nas).value;
  EXPECT_EQ(parms.code, 0);
  EXPECT_EQ(parms.parms.vMServerAdr, kServerVolumeAddress);
}

// ---- The list of local volumes ----

struct ProbeLog {
  std::mutex mutex;
  std::map<std::string, int> probes;
  std::map<std::string, int32_t> answers;  // absent: 0
  int count(const std::string& p) {
    std::lock_guard lock(mutex);
    return probes[p];
  }
};

LocalVolumeProbes loggingProbes(ProbeLog& log) {
  return LocalVolumeProbes([&log](const std::string& path) {
    std::lock_guard lock(log.mutex);
    ++log.probes[path];
    return log.answers.count(path) ? log.answers[path] : 0;
  });
}

TEST_F(VolumesOverAFixture, VolumesAreDiskNetworkAndFuseMountsOutsideTheSystemsFoldersAndNoBinds) {
  const std::vector<std::string> expected{"/", "/run/media/alice/USB STICK", "/home", "/mnt/data", "/mnt/snap",
                                          "/mnt/nas", "/Network", "/media/sshfs"};
  EXPECT_EQ(volumeMountPoints(store.mountTable()), expected);
}

TEST_F(VolumesOverAFixture, FixedExclusionsSettingsAndAllowListChooseWhatIsProbedAndListed) {
  struct Case {
    const char* what;
    std::vector<std::string> blacklist, whitelist, listed;
  } cases[] = {
      {"no settings", {}, {}, {"/", "/run/media/alice/USB STICK", "/mnt/data", "/mnt/snap", "/mnt/nas", "/media/sshfs"}},
      {"exclusions", {"/mnt/nas", "/"}, {}, {"/run/media/alice/USB STICK", "/mnt/data", "/mnt/snap", "/media/sshfs"}},
      {"allow-list with fixed exclusions in it", {}, {"/home", "/Network", "/mnt/data", "/mnt/scratch"}, {"/mnt/data"}},
  };
  for (const auto& c : cases) {
    auto toValue = [](const std::vector<std::string>& list) {
      Value::Array a;
      for (const auto& s : list) a.push_back(Value(s));
      return list.empty() ? Value() : Value::array(a);
    };
    fm->updateSettings([&](auto& s) {
      s.additionalVolumeBlacklist = toValue(c.blacklist);
      s.additionalVolumeWhitelist = toValue(c.whitelist);
    });
    ProbeLog log;
    auto probes = loggingProbes(log);
    auto r = mountedLocalVolumePathsProbedBy(*fm, store, probes);
    ASSERT_TRUE(r.value.paths) << c.what;
    EXPECT_EQ(*r.value.paths, c.listed) << c.what;
    EXPECT_EQ(r.leaves, LastError::code(0));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.probes.size(), c.listed.size()) << c.what << ": only listed volumes are probed";
  }
}

TEST_F(VolumesOverAFixture, AVolumeWhoseProbeFailsStaysOutForFiveSecondsWithoutAnotherProbe) {
  ProbeLog log;
  log.answers["/mnt/nas"] = -43;
  auto probes = loggingProbes(log);
  auto first = mountedLocalVolumePathsProbedBy(*fm, store, probes).value.paths;
  log.answers.clear();
  auto second = mountedLocalVolumePathsProbedBy(*fm, store, probes).value.paths;
  for (const auto& listed : {first, second}) {
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::count(listed->begin(), listed->end(), "/mnt/nas"), 0);
    EXPECT_EQ(std::count(listed->begin(), listed->end(), "/mnt/data"), 1);
  }
  EXPECT_EQ(log.count("/mnt/nas"), 1);
  EXPECT_EQ(log.count("/mnt/data"), 2);
}

}  // namespace
