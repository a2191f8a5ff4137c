// labels: unit
// What a volume specifier derives through a scripted file manager: bootability from the
// markers of a folder tree (also through a manager that is not local), the owed case
// test, the partition scheme of the whole disk the disk tool names, APFS group members,
// the mount tests (groups, moved volumes, strict identification, the coalesced test),
// mounting (plain, LUKS, an encrypted APFS group, a disk image without a path) and the
// unmount escalation on an injected clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <set>
#include <thread>
#include <mutex>

#include "base/notification_center.h"
#include "base/plist.h"
#include "filemanager/console_capture.h"
#include "pane/model/host_delegate.h"
#include "pane/model/volume_model_fixture.h"
#include "support/temp_dir.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;
namespace fs = std::filesystem;

constexpr const char* kUUID = "6F1B0A52-1D0C-4C3B-9E55-0A9C6E1F7A11";

// The disk tool's answer for a dictionary, as the tool prints it.
pane::ShellTaskAnswer toolAnswer(const Value& info) {
  auto bytes = writePropertyList(info, PlistFormat::XML);
  return {0, std::string(bytes->begin(), bytes->end())};
}

// Answers the disk tool from a table by ID (the last argument); unknown IDs fail.
void answerDiskTool(FakeFileManager& fm, std::function<std::optional<Value>(const std::string&)> table) {
  fm.script([table](FakeFileManager::Script& s) {
    s.onShellTask = [table](const std::string&, const std::vector<std::string>& args) -> pane::ShellTaskAnswer {
      auto info = args.empty() ? std::nullopt : table(args.back());
      return info ? toolAnswer(*info) : pane::ShellTaskAnswer{1, std::nullopt};
    };
  });
}

Value dict(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Value::Dictionary(entries)); }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::vector<std::string> callsStarting(const FakeFileManager& fm, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : fm.calls())
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

TEST(VolumeSpecifierDerived, BootabilityFromMarkersThroughLocalAndRemoteManagers) {
  struct Tree {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool bootable;
    uint32_t version;
  };
  TempDir outside;
  write(outside / "os-release", "VERSION_ID=\"12\"\n");
  const Tree trees[] = {
      {"etc os-release 12, kernel in boot",
       [](const fs::path& r) {
         write(r / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
         write(r / "boot/vmlinuz-6.1.0-13-amd64", "kernel");
       },
       true, 12000000},
      {"usr/lib os-release 22.04, kernel among modules",
       [](const fs::path& r) {
         write(r / "usr/lib/os-release", "VERSION_ID=22.04\n");
         write(r / "usr/lib/modules/5.15.0-91-generic/vmlinuz", "kernel");
       },
       true, 22004000},
      {"os-release alone", [](const fs::path& r) { write(r / "etc/os-release", "VERSION_ID=12\n"); }, false, 0},
      {"os-release through a link",
       [&](const fs::path& r) {
         fs::create_directories(r / "etc");
         fs::create_symlink(outside / "os-release", r / "etc/os-release");
         write(r / "boot/vmlinuz", "kernel");
       },
       false, 0},
  };
  for (const auto& t : trees) {
    SCOPED_TRACE(t.name);
    TempDir tree;
    t.make(tree.path());
    // Through the local manager, the tree standing for the volume's root.
    auto local = VolumeSpecifier::withPath(tree.path().string(), nullptr);
    ASSERT_TRUE(local);
    local->updateFields([&](pane::VolumeSpecifierFields& f) { f.volumeRootPath = tree.path().string(); });
    EXPECT_EQ(local->isBootable(), t.bootable);
    EXPECT_EQ(local->bootableOSVersion(), t.version);
    // Through managers of another machine, whose "/" is the tree: agent-compatible ones are
    // asked, others and server volumes are not bootable.
    for (bool agent : {true, false}) {
      for (int32_t server : {0, 0x0A000001}) {
        FakeVolume v = dataVolume();
        v.root = "/";
        v.serverAddress = server;
        auto fm = fakeWith({v});
        fm->script([&](FakeFileManager::Script& s) {
          s.agentCompatible = agent;
          s.itemRoot = tree.path().string();
        });
        auto remote = VolumeSpecifier::withPath("/", fm);
        ASSERT_TRUE(remote);
        const bool expected = agent && !server && t.bootable;
        EXPECT_EQ(remote->isBootable(), expected) << agent << " " << server;
        EXPECT_EQ(remote->bootableOSVersion(), expected ? t.version : 0u);
        // Determined once: the tree is not read again until the result is cleared.
        const size_t reads = fm->countCalls("fileExistsAtPath");
        remote->isBootable();
        EXPECT_EQ(fm->countCalls("fileExistsAtPath"), reads);
      }
    }
  }
}

struct HostProperties : pane::HostDelegate {
  std::map<std::string, double> values;
  std::optional<Value> getPrivatePropertyForKey(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<Value>(Value(it->second));
  }
};

TEST(VolumeSpecifierDerived, OwedCaseTestRunsOnceWhenTheVolumeMayBeSensitive) {
  auto host = std::make_shared<HostProperties>();
  pane::setHostDelegate(host);
  struct Case {
    const char* name;
    int32_t parmsBits;
    bool recorded, server, force;
    int32_t probe;  // what the manager's test answers
    bool tested, answer;
  };
  const Case cases[] = {
      {"parameters say sensitive, probe says not", pane::kVolParmCaseSensitive, false, false, false, 0, true, false},
      {"parameters say sensitive, probe cannot tell", pane::kVolParmCaseSensitive, false, false, false, -1, true, true},
      {"local volume, not reported: no test", 0, false, false, false, 1, false, false},
      {"local volume, forced test", 0, false, false, true, 1, true, true},
      {"server volume is tested", 0, false, true, false, 1, true, true},
      {"recorded sensitive is tested", 0, true, false, false, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->values = c.force ? std::map<std::string, double>{{"VolumeSpecForceCaseTest", 1}} : std::map<std::string, double>{};
    FakeVolume v = dataVolume();
    v.serverAddress = c.server ? 0x0A000001 : 0;
    auto fm = fakeWith({v});
    auto spec = VolumeSpecifier::withPath(v.root, fm);
    ASSERT_TRUE(spec);
    fm->script([&](FakeFileManager::Script& s) {
      s.caseTest = c.probe;
      s.volumes[0].extendedAttributes = c.parmsBits;
    });
    // As restored from an archive without a case-sensitivity entry.
    spec->updateFields([&](pane::VolumeSpecifierFields& f) {
      f.needsCaseSensitiveTest = true;
      f.caseSensitive = c.recorded;
    });
    EXPECT_EQ(spec->isCaseSensitive(), c.answer);
    EXPECT_EQ(fm->countCalls("testCaseSensitivityAtPath"), c.tested ? 1u : 0u);
    EXPECT_FALSE(spec->fields().needsCaseSensitiveTest);
    spec->isCaseSensitive();
    EXPECT_EQ(fm->countCalls("testCaseSensitivityAtPath"), c.tested ? 1u : 0u);
  }
  // Parameters that cannot be read leave the test owed.
  auto fm = fakeWith({dataVolume()});
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.needsCaseSensitiveTest = true; });
  fm->script([](FakeFileManager::Script& s) { s.failures["getParmsForVolumeAtPath"] = 1; });
  spec->isCaseSensitive();
  EXPECT_TRUE(spec->fields().needsCaseSensitiveTest);
  pane::setHostDelegate(nullptr);
}

TEST(VolumeSpecifierDerived, KindsBufferSizesOwnershipFlagsAndEquality) {
  auto host = std::make_shared<HostProperties>();
  pane::setHostDelegate(host);
  FakeVolume v = dataVolume();
  v.fileSystemID = 0x1234;
  v.signature = pane::kSignatureHFSPlus;
  auto fm = fakeWith({v});
  auto spec = VolumeSpecifier::withPath(v.root, fm);
  EXPECT_EQ(spec->fsKind(), 0x1234482Bu);
  EXPECT_TRUE(spec->isHFSVolume() && spec->isNativeMacVolume());
  EXPECT_FALSE(spec->isAFPFileServer() || spec->isFireWireDevice());
  struct Format {
    const char* text;
    bool smb;
  };
  const Format formats[] = {{"SMB (OS\u00a0X)", true}, {"SMB (Mac OS X)", true}, {"SMB (macOS)", true},
                            {"SMB 3 OS X", true},        {"SMB (OS\u00a0Y)", false}, {"AFP (OS X)", false}};
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.fsOnServer = true; });
  for (const auto& f : formats) {
    spec->updateFields([&](pane::VolumeSpecifierFields& g) { g.volumeFormat = f.text; });
    EXPECT_EQ(spec->isMacOSXSMB(), f.smb) << f.text;
  }
  EXPECT_TRUE(spec->isAFPFileServer());
  EXPECT_FALSE(spec->isHFSVolume());

  // Buffer sizes: the larger of the host's and the manager's, capped; kept until connect.
  host->values = {{"DefaultCopyBuffer", 1 << 20}};
  auto local = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  auto localFm = std::static_pointer_cast<FakeFileManager>(local->fileManager());
  localFm->script([](FakeFileManager::Script& s) { s.optimalCopyBuffer = 4 << 20; });
  EXPECT_EQ(local->optimalBufferSize(), 4u << 20);
  localFm->script([](FakeFileManager::Script& s) { s.optimalCopyBuffer = 256u << 20; });
  EXPECT_EQ(local->optimalBufferSize(), 4u << 20);
  local->connect();
  EXPECT_EQ(local->optimalBufferSize(), 128u << 20);
  localFm->script([](FakeFileManager::Script& s) { s.agentCompatible = true; });
  host->values = {{"DefaultAgentCopyBuffer", 3 << 20}};
  local->disconnect();
  EXPECT_EQ(local->optimalBufferSize(), 3u << 20);
  EXPECT_FALSE(local->isConnected());

  // Ownership: only as root, on a device that is not the boot volume.
  localFm->script([](FakeFileManager::Script& s) { s.rootPrivileges = true; });
  local->connect();
  std::optional<bool> connected;
  local->whenConnection(true, 0, [](double, std::function<void()> fn) { fn(); }, [&](bool c) { connected = c; });
  ASSERT_EQ(connected, true);
  ASSERT_TRUE(local->canAssertOwnershipOnVolume());
  local->setAssertIgnoreOwnershipOnVolume(true);
  EXPECT_FALSE(local->assertIgnoreOwnershipOnVolume());
  local->setAssertOwnershipOnVolume(true);
  local->setAssertRespectOwnershipOnVolume(false);
  EXPECT_TRUE(local->assertIgnoreOwnershipOnVolume());
  EXPECT_FALSE(local->assertRespectOwnershipOnVolume());
  EXPECT_EQ(local->fields().assertOwnershipFlags, 0x9);
  FakeVolume boot = dataVolume();
  boot.root = "/";
  auto bootFm = fakeWith({boot});
  bootFm->script([](FakeFileManager::Script& s) { s.rootPrivileges = true; });
  auto bootSpec = VolumeSpecifier::withPath("/", bootFm);
  bootSpec->setAssertOwnershipOnVolume(true);
  EXPECT_FALSE(bootSpec->canAssertOwnershipOnVolume() || bootSpec->assertOwnershipOnVolume());

  // Equality: names without regard to case; only the receiver's strictness counts.
  FakeVolume upper = dataVolume();
  upper.name = "DATA";
  upper.diskInformation = Value::dictionary();
  upper.created.fraction = 7;
  auto a = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  auto b = VolumeSpecifier::withPath("/media/data", fakeWith({upper}));
  EXPECT_TRUE(a->isEqual(b) && b->isEqual(a));
  a->updateFields([](pane::VolumeSpecifierFields& f) { f.strictVolumeIdentification = true; });
  EXPECT_TRUE(a->isEqual(b));  // the dates differ in their fraction only
  b->updateFields([](pane::VolumeSpecifierFields& f) { f.blockSize = 512; });
  EXPECT_FALSE(a->isEqual(b));
  EXPECT_TRUE(b->isEqual(a));
  EXPECT_FALSE(a->isEqual(nullptr));
  {
    host->values = {{"VolumeSpecAudit", 1}};
    ConsoleCapture console;
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_EQ(console.linesContaining("isEqual:fm[FakeFileManager fake-host]: Connected").size(), 2u);
    EXPECT_EQ(console.linesContaining("isMostlyEqual:blockSize: 4096 to 512").size(), 1u);
    EXPECT_EQ(console.linesContaining("isMostlyEqual:Result: 0").size(), 1u);
    EXPECT_EQ(console.linesContaining("isEqual:Result: 0").size(), 1u);
    host->values.clear();
  }
  pane::setHostDelegate(nullptr);
}

// A wait on the connection holds nothing up: the call returns, and the answer comes through
// the caller's `after` when the manager's notification brings the state (here from another
// thread), or when the time-out's turn comes, with the state as it is then.
TEST(VolumeSpecifierDerived, ConnectionWaitsEndInTheirContinuation) {
  useKeyTexts();
  auto fm = fakeWith({dataVolume()});
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  fm->setConnected(false);
  ASSERT_TRUE(eventually([&] { return !spec->isConnected(); }));
  // The caller's loop: what `after` was handed, run when the test says.
  std::mutex m;
  std::vector<std::pair<double, std::function<void()>>> turns;
  VolumeSpecifier::After after = [&](double seconds, std::function<void()> fn) {
    std::lock_guard l(m);
    turns.emplace_back(seconds, std::move(fn));
  };
  auto runTurns = [&](bool timeOuts) {
    std::vector<std::pair<double, std::function<void()>>> now;
    {
      std::lock_guard l(m);
      for (auto it = turns.begin(); it != turns.end();) {
        if (it->first == 0 || timeOuts) {
          now.push_back(std::move(*it));
          it = turns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : now) t.second();
  };
  std::vector<std::string> answers;
  auto record = [&](const char* name) { return [&answers, name](bool reached) { answers.push_back(std::string(name) + (reached ? " yes" : " no")); }; };

  spec->whenConnection(true, 30, after, record("connected"));
  spec->whenConnection(false, 30, after, record("disconnected"));  // it is: at the next turn
  spec->whenConnection(true, -1, after, record("at once"));
  runTurns(false);
  EXPECT_EQ(answers, (std::vector<std::string>{"disconnected yes", "at once no"}));

  std::thread manager([&] { fm->setConnected(true); });
  manager.join();
  EXPECT_EQ(answers.size(), 2u) << "answered outside the caller's turn";
  runTurns(false);
  EXPECT_EQ(answers.back(), "connected yes");
  runTurns(true);  // its time-out comes later and says nothing more
  EXPECT_EQ(answers.size(), 3u);

  // Nothing comes: the time-out answers the state as it is.
  spec->whenConnection(false, 5, after, record("gone"));
  runTurns(false);
  EXPECT_EQ(answers.size(), 3u);
  runTurns(true);
  runTurns(false);
  EXPECT_EQ(answers.back(), "gone no");
  // The last word goes to whichever comes first; the notification after the time-out is silent.
  fm->setConnected(false);
  runTurns(true);
  EXPECT_EQ(answers.size(), 4u);
}

TEST(VolumeSpecifierDerived, PartitionSchemeIsTheWholeDiskOfTheDevice) {
  useKeyTexts();
  struct Case {
    const char* device;
    const char* wholeDisk;
  };
  // The disk tool names the whole disk; a mapping's is the disk beneath it.
  const Case cases[] = {{"/dev/sda2", "sda"},         {"/dev/nvme0n1p2", "nvme0n1"}, {"/dev/mmcblk0p1", "mmcblk0"},
                        {"/dev/loop0p1", "loop0"},    {"/dev/dm-0", "sdb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto fm = fakeWith({dataVolume()});
    answerDiskTool(*fm, [&](const std::string& id) -> std::optional<Value> {
      if (id == c.device) return dict({{"ParentWholeDisk", Value(c.wholeDisk)}, {"WholeDisk", Value::boolean(false)}});
      if (id == c.wholeDisk) return dict({{"Content", Value("GUID_partition_scheme")}, {"WholeDisk", Value::boolean(true)}});
      return std::nullopt;
    });
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    spec->updateFields([&](pane::VolumeSpecifierFields& f) { f.devicePath = c.device; });
    EXPECT_EQ(spec->devicePartitionScheme(), "GUID_partition_scheme");
    const auto asked = callsStarting(*fm, "executeShellTaskWithOutput");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1].ends_with(std::string("info -plist ") + c.wholeDisk)) << asked[1];
    // Unmounted, it reports the last known scheme and asks nothing.
    fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
    spec->updateFields([](pane::VolumeSpecifierFields& f) { f.devicePartitionScheme.reset(); });
    EXPECT_EQ(spec->devicePartitionScheme(), "GUID_partition_scheme");
    EXPECT_EQ(callsStarting(*fm, "executeShellTaskWithOutput").size(), 2u);
  }
  // Never known: the "not applicable" text, and nothing cached.
  auto fm = fakeWith({});
  auto spec = VolumeSpecifier::withPath("/media/gone", fm);
  EXPECT_EQ(spec->devicePartitionScheme(), "NON_APPLICABLE");
  EXPECT_FALSE(spec->fields().devicePartitionScheme);
}

Value group(std::initializer_list<std::array<const char*, 3>> members) {  // role, UUID, mount point
  Value::Array a;
  for (const auto& m : members) {
    Value::Dictionary d{{"Role", Value(m[0])}, {"DiskUUID", Value(m[1])}};
    if (m[2]) d.emplace("MountPoint", Value(m[2]));
    a.emplace_back(std::move(d));
  }
  return Value(std::move(a));
}

void makeGroupMember(VolumeSpecifier& spec, Value members, const std::string& guid) {
  spec.updateFields([&](pane::VolumeSpecifierFields& f) {
    f.isAPFSVolume = f.isAPFSGroupedVolume = true;
    f.apfsVolumeGroupList = std::move(members);
    f.deviceGUID = guid;
    f.deviceInfoValid = true;
  });
}

TEST(VolumeSpecifierDerived, GroupMembersDataFirst) {
  useKeyTexts();
  auto spec = VolumeSpecifier::withPath("/media/data", fakeWith({dataVolume()}));
  EXPECT_EQ(spec->prioritizedAPFSGroupdVolumeIDs(), std::vector<std::string>{kUUID});
  EXPECT_EQ(spec->systemVolumeID(), kUUID);
  EXPECT_EQ(spec->volumeDescriptiveName(), "Data");
  makeGroupMember(*spec, group({{"System", "A", nullptr}, {"Data", "B", nullptr}, {"Recovery", "C", nullptr}}), "A");
  EXPECT_EQ(spec->prioritizedAPFSGroupdVolumeIDs(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(spec->systemVolumeID(), "A");
  EXPECT_EQ(spec->dataVolumeID(), "B");
  EXPECT_EQ(spec->volumeDescriptiveName(), "Data VOLUME_GROUP_LABEL");
  EXPECT_FALSE(spec->isCompositeVolume());
}

TEST(VolumeSpecifierMountTests, GroupsMovedVolumesStrictIdentificationAndTheCoalescedTest) {
  // Not connected: nothing is mounted.
  {
    auto fm = fakeWith({dataVolume()});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    fm->setConnected(false);
    ASSERT_TRUE(eventually([&] { return !spec->isConnected(); }));
    EXPECT_FALSE(spec->isMounted());
    EXPECT_FALSE(spec->isMountedCoalesced());
  }
  // A group whose members are all mounted (one at "/", not looked at).
  {
    auto fm = fakeWith({dataVolume()});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    makeGroupMember(*spec, group({{"System", "A", "/"}, {"Data", "B", "/media/data"}}), "A");
    answerDiskTool(*fm, [](const std::string& id) -> std::optional<Value> {
      return dict({{"MountPoint", Value(id == "B" ? "/media/data" : "")}});
    });
    spec->updateFields([](pane::VolumeSpecifierFields& f) { f.lastMountCheck.reset(); });
    EXPECT_TRUE(spec->isMounted());
    EXPECT_FALSE(spec->fields().lastMountCheck);
    EXPECT_EQ(callsStarting(*fm, "executeShellTaskWithOutput").size(), 1u);
  }
  // The data member mounted, the system member not: the group's mounted system member
  // now stands for the volume.
  {
    FakeVolume data = dataVolume();
    data.diskInformation = dict({{"VolGroupUUID", Value("G")},
                                 {"VolGroupList", group({{"System", "A2", "/media/system"}, {"Data", "B", "/media/data"}})}});
    auto fm = fakeWith({data});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    makeGroupMember(*spec, group({{"Data", "B", "/media/data"}, {"System", "A", nullptr}}), "A");
    answerDiskTool(*fm, [](const std::string& id) -> std::optional<Value> {
      return dict({{"MountPoint", Value(id == "B" ? "/media/data" : "")}});
    });
    EXPECT_TRUE(spec->isMounted());
    EXPECT_EQ(spec->fields().deviceGUID, "A2");
  }
  // A volume mounted elsewhere now is found by the scan.
  {
    auto fm = fakeWith({dataVolume()});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    fm->script([](FakeFileManager::Script& s) {
      FakeVolume other = dataVolume();
      other.root = "/media/other";
      other.name = "Other";
      other.diskInformation = Value::dictionary();
      s.volumes = {other, dataVolume()};
      s.volumes[1].root = "/media/data 2";
    });
    EXPECT_TRUE(spec->isMounted());
    EXPECT_EQ(spec->volumePath(), "/media/data 2");
    // A second question within the second trusts the first.
    const size_t collections = fm->countCalls("getInfoForVolumeAtPath");
    EXPECT_TRUE(spec->isMountedCoalesced());
    EXPECT_EQ(fm->countCalls("getInfoForVolumeAtPath"), collections);
    fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
    EXPECT_FALSE(spec->isMounted());
    EXPECT_FALSE(spec->fields().lastMountCheck);
  }
  // Strict identification: the disk tool's "not mounted" is believed without a scan.
  {
    auto fm = fakeWith({dataVolume()});
    fm->script([](FakeFileManager::Script& s) { s.agentCompatible = true; });
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    spec->updateFields([](pane::VolumeSpecifierFields& f) {
      f.strictVolumeIdentification = true;
      f.deviceInfoValid = true;
      f.mountedByMe = true;
    });
    answerDiskTool(*fm, [](const std::string&) -> std::optional<Value> {
      return dict({{"MountPoint", Value("")}, {"VolumeName", Value("Data")}});
    });
    const size_t collections = fm->countCalls("getInfoForVolumeAtPath");
    EXPECT_FALSE(spec->isMounted());
    EXPECT_EQ(fm->countCalls("getInfoForVolumeAtPath"), collections);
    // Found under another name: the volumes decide, and the recorded one is still there.
    answerDiskTool(*fm, [](const std::string&) -> std::optional<Value> {
      return dict({{"MountPoint", Value("/media/elsewhere")}, {"VolumeName", Value("Other")}});
    });
    EXPECT_TRUE(spec->isMounted());
    EXPECT_EQ(spec->volumePath(), "/media/data");
    // Found by the tool under its own name: mounted there.
    answerDiskTool(*fm, [](const std::string& id) -> std::optional<Value> {
      EXPECT_EQ(id, kUUID);
      return dict({{"MountPoint", Value("/media/moved")}, {"VolumeName", Value("Data")}});
    });
    EXPECT_TRUE(spec->isMounted());
    EXPECT_EQ(spec->volumePath(), "/media/moved");
  }
}

TEST(VolumeSpecifierMountTests, ServerVolumesProveTheyAnswerByAProbeFile) {
  auto host = std::make_shared<HostProperties>();
  host->values = {{"VolumeSpecExtMountCheck", 1}};
  pane::setHostDelegate(host);
  struct Case {
    const char* name;
    bool writable, creates;
    int32_t error;
    bool answer;
  };
  const Case cases[] = {
      {"writable, probe made", true, true, 0, true},
      {"not writable, yet the probe was made", false, true, 0, false},
      {"writable, read-only file system", true, false, 30, true},
      {"writable, access denied", true, false, 13, true},
      {"writable, server gone", true, false, 57, false},
      {"not writable, probe refused", false, false, 57, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolume v = dataVolume();
    v.serverAddress = 0x0A000001;
    auto fm = fakeWith({v});
    auto spec = VolumeSpecifier::withPath(v.root, fm);
    fm->script([&](FakeFileManager::Script& s) {
      s.writable = c.writable;
      s.createsFiles = c.creates;
      s.lastError = c.error;
    });
    spec->updateFields([](pane::VolumeSpecifierFields& f) { f.lastMountCheck.reset(); });
    EXPECT_EQ(spec->isMountedCoalesced(), c.answer);
    const std::string probe = "/media/data/.hs_mountck";
    EXPECT_EQ(callsStarting(*fm, "pauseFileSystemObserverForPath"),
              (std::vector<std::string>{"pauseFileSystemObserverForPath /media/data",
                                        "pauseFileSystemObserverForPath /media/data/",
                                        "pauseFileSystemObserverForPath " + probe}));
    EXPECT_EQ(callsStarting(*fm, "resumeFileSystemObserverForPath").front(), "resumeFileSystemObserverForPath " + probe);
    EXPECT_EQ(fm->countCalls("createFileAtPath " + probe), 1u);
  }
  pane::setHostDelegate(nullptr);
}

// A manager whose disk commands the test scripts; the volume appears once `mounts` says
// a command mounted it (other commands fail with 5).
struct MountScript {
  std::shared_ptr<FakeFileManager> fm = fakeWith({});

  void onCommand(std::function<bool(const pane::DiskCommand&)> mounts) {
    fm->script([this, mounts](FakeFileManager::Script& s) {
      s.onDiskCommand = [this, mounts](const pane::DiskCommand& c) -> int32_t {
        if (!mounts(c)) return 5;
        fm->script([](FakeFileManager::Script& t) { t.volumes = {dataVolume()}; });
        return 0;
      };
    });
  }
};

pane::VolumeSpecifierPtr unmountedSpecifier(MountScript& m) {
  m.fm->script([](FakeFileManager::Script& s) { s.volumes = {dataVolume()}; });
  auto spec = VolumeSpecifier::withPath("/media/data", m.fm);
  m.fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.deviceInfoValid = true; });
  return spec;
}

TEST(VolumeSpecifierMounting, MountsByKind) {
  using K = pane::DiskCommandKind;
  // A plain volume is mounted by its UUID.
  {
    MountScript m;
    auto spec = unmountedSpecifier(m);
    m.onCommand([](const pane::DiskCommand& c) { return c.kind == K::Mount; });
    EXPECT_TRUE(spec->mount());
    EXPECT_TRUE(spec->mountedByMe());
    EXPECT_EQ(callsStarting(*m.fm, "runDiskCommand"), std::vector<std::string>{std::string("runDiskCommand mount ") + kUUID});
  }
  // An encrypted container is opened by its own UUID, then what it holds is mounted.
  {
    MountScript m;
    auto spec = unmountedSpecifier(m);
    spec->updateFields([](pane::VolumeSpecifierFields& f) {
      f.isFileVaultEncrypted = true;
      f.mediaGUID = "LUKS-1";
      f.deviceMountOptionPassword = "sesame";
    });
    std::string passphrase;
    m.fm->script([&](FakeFileManager::Script& s) {
      s.onDiskCommand = [&](const pane::DiskCommand& c) {
        if (c.kind == K::Unlock) {
          passphrase = std::string(c.passphrase);  // opening the container mounts nothing yet
        } else {
          m.fm->script([](FakeFileManager::Script& t) { t.volumes = {dataVolume()}; });
        }
        return 0;
      };
    });
    EXPECT_TRUE(spec->mount());
    EXPECT_EQ(passphrase, "sesame");
    const auto asked = callsStarting(*m.fm, "runDiskCommand");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "runDiskCommand unlock LUKS-1");
    EXPECT_EQ(asked[1], std::string("runDiskCommand mount ") + kUUID);
  }
  // An encrypted APFS group: the data member is unlocked first, then the others mounted.
  {
    MountScript m;
    auto spec = unmountedSpecifier(m);
    makeGroupMember(*spec, group({{"System", "A", nullptr}, {"Data", "B", nullptr}, {"Recovery", "C", nullptr}}), "A");
    spec->updateFields([](pane::VolumeSpecifierFields& f) {
      f.isFileVaultEncrypted = true;
      f.deviceMountOptionPassword = "sesame";
    });
    std::set<std::string> mounted;
    m.fm->script([&](FakeFileManager::Script& s) {
      s.onDiskCommand = [&](const pane::DiskCommand& c) {
        mounted.insert(c.id);
        return 0;
      };
    });
    answerDiskTool(*m.fm, [&](const std::string& id) -> std::optional<Value> {
      return dict({{"MountPoint", Value(mounted.count(id) ? "/media/" + id : "")}});
    });
    EXPECT_TRUE(spec->mount());
    EXPECT_EQ(callsStarting(*m.fm, "runDiskCommand"),
              (std::vector<std::string>{"runDiskCommand unlock B", "runDiskCommand mount A", "runDiskCommand mount C"}));
  }
  // Not connected: nothing is tried.
  {
    MountScript m;
    auto spec = unmountedSpecifier(m);
    m.fm->setConnected(false);
    ASSERT_TRUE(eventually([&] { return !spec->isConnected(); }));
    EXPECT_FALSE(spec->mount());
    EXPECT_TRUE(callsStarting(*m.fm, "runDiskCommand").empty());
  }
  // A disk image with neither alias nor path fails with its four lines.
  {
    MountScript m;
    auto spec = unmountedSpecifier(m);
    spec->updateFields([](pane::VolumeSpecifierFields& f) { f.isDiskImage = true; });
    ConsoleCapture console;
    EXPECT_FALSE(spec->mount());
    const auto lines = console.linesContaining("<Error:> ");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("Failed to mount disk image at path: (null)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find("Recorded image alias: (null)"), std::string::npos) << lines[3];
  }
}

TEST(VolumeSpecifierMounting, UnmountEscalatesRefusesAndSparesTheBootVolume) {
  double t = 0;
  VolumeSpecifier::setModelClock([&] { return t += 4; });
  // Commands that keep failing: three passes, then a forceful one at 16 s, then the manager.
  {
    auto fm = fakeWith({dataVolume()});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    spec->updateFields([](pane::VolumeSpecifierFields& f) {
      f.deviceInfoValid = true;
      f.mountedByMe = true;
    });
    spec->unmount();
    const std::string u = std::string(" ") + kUUID;
    EXPECT_EQ(callsStarting(*fm, "runDiskCommand"),
              (std::vector<std::string>{"runDiskCommand unmount" + u, "runDiskCommand unmount" + u,
                                        "runDiskCommand unmount" + u, "runDiskCommand forceUnmount" + u}));
    EXPECT_EQ(callsStarting(*fm, "unmountVolumeAtPath"), std::vector<std::string>{"unmountVolumeAtPath /media/data"});
    EXPECT_FALSE(spec->unmountInProgress());
  }
  // An observer refuses: nothing is tried.
  {
    auto fm = fakeWith({dataVolume()});
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    auto id = NotificationCenter::defaultCenter().addObserver(pane::kDismountRequestNotification, spec.get(),
                                                              [&](const std::string&, const void*) { spec->disallowUnmount(); });
    spec->unmount();
    NotificationCenter::defaultCenter().removeObserver(id);
    EXPECT_TRUE(callsStarting(*fm, "runDiskCommand").empty());
    EXPECT_TRUE(callsStarting(*fm, "removeFileSystemObserverRootedByPath").empty());
    EXPECT_FALSE(spec->unmountInProgress());
  }
  // The boot volume is never unmounted.
  {
    FakeVolume root = dataVolume();
    root.root = "/";
    auto fm = fakeWith({root});
    auto spec = VolumeSpecifier::withPath("/", fm);
    ASSERT_TRUE(spec->isBootVolume());
    spec->unmount();
    EXPECT_TRUE(callsStarting(*fm, "runDiskCommand").empty());
    EXPECT_TRUE(callsStarting(*fm, "unmountVolumeAtPath").empty());
  }
  VolumeSpecifier::setModelClock(nullptr);
  // Ownership: a volume that keeps honouring owners answers -1.
  auto fm = fakeWith({dataVolume()});
  auto spec = VolumeSpecifier::withPath("/media/data", fm);
  EXPECT_EQ(spec->setPermissionsIgnored(true), -1);
  EXPECT_EQ(spec->setPermissionsIgnored(false), 0);
  EXPECT_EQ(callsStarting(*fm, "disablePermissionsOnVolume"), std::vector<std::string>{"disablePermissionsOnVolume /media/data"});
}

TEST(VolumeSpecifierMounting, WithTheUsersHelp) {
  pane::setVolumeModelTextLookup([](const std::string& key) { return key == "INSERT_VOLUME_PROMPT" ? "Insert %@" : key; });
  double t = 0;
  VolumeSpecifier::setModelClock([&] { return t += 1; });
  std::vector<std::string> shown;
  std::function<void(int polls)> duringPrompt;  // what happens at each poll
  // The prompt polls as its timer would, and answers when it is over.
  VolumeSpecifier::setInsertionPrompt([&](const std::string& text, std::function<VolumeSpecifier::InsertionPoll()> poll,
                                          std::function<void(bool)> done) {
    shown.push_back(text);
    for (int polls = 0;; ++polls) {
      if (!duringPrompt) return done(false);  // the user cancels at once
      duringPrompt(polls);
      const auto answer = poll();
      if (answer != VolumeSpecifier::InsertionPoll::Waiting) return done(answer == VolumeSpecifier::InsertionPoll::Arrived);
    }
  });
  // The answer of a call that ends in a continuation (here at once: the prompt above does).
  auto answerOf = [](auto call) {
    std::optional<bool> answer;
    call([&](bool value) { answer = value; });
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer.value_or(false);
  };
  FakeVolume removable = dataVolume();
  removable.extendedAttributes |= pane::kVolParmRemovable;
  auto fm = fakeWith({removable});
  auto spec = VolumeSpecifier::withPath(removable.root, fm);
  ASSERT_TRUE(spec->fields().fsOnRemovableMedia);
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  // The medium is inserted while the prompt is up: the changed list of volumes finds it.
  duringPrompt = [&](int polls) {
    if (polls == 3) fm->script([&](FakeFileManager::Script& s) { s.volumes = {removable}; });
  };
  EXPECT_TRUE(answerOf([&](auto done) { spec->mountWithUI(done); }));
  EXPECT_TRUE(spec->mountedByMe());
  EXPECT_EQ(shown, std::vector<std::string>{"Insert Data"});
  EXPECT_FALSE(spec->fields().lastUserPromptTimestamp);
  // Cancelled: no new prompt for 5 s.
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  duringPrompt = nullptr;
  EXPECT_FALSE(answerOf([&](auto done) { spec->waitForInsertion(done); }));
  EXPECT_FALSE(answerOf([&](auto done) { spec->waitForInsertion(done); }));
  EXPECT_EQ(shown.size(), 2u);
  t += 5;
  spec->requestInsertion();
  EXPECT_EQ(shown.size(), 3u);
  // Nothing comes: the prompt gives up after two minutes, having tested now and then.
  t += 10;
  const double start = t;
  duringPrompt = [](int) {};
  EXPECT_FALSE(answerOf([&](auto done) { spec->waitForInsertion(done); }));
  EXPECT_GT(t - start, 120);
  EXPECT_LT(t - start, 130);

  // An encrypted image is tried once more without its password; a server volume is
  // mounted from its URL without credentials.
  TempDir items;
  std::ofstream(items / "disk.img") << "image";
  auto images = fakeWith({dataVolume()});
  images->script([&](FakeFileManager::Script& s) { s.itemRoot = items.path().string(); });
  auto image = VolumeSpecifier::withPath("/media/data", images);
  images->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  image->updateFields([](pane::VolumeSpecifierFields& f) {
    f.isDiskImage = f.isDiskImageEncrypted = true;
    f.diskImagePath = "/disk.img";
    f.diskImageMountOptionPassword = "sesame";
  });
  EXPECT_FALSE(answerOf([&](auto done) { image->mountWithUI(done); }));
  EXPECT_EQ(images->countCalls("mountDMGAtPath /disk.img"), 3u);  // the plain mount, then twice here
  FakeVolume server = dataVolume();
  server.serverAddress = 0x0A000001;
  server.serverURL = "smb://nas.example.com/share";
  auto servers = fakeWith({server});
  auto share = VolumeSpecifier::withPath("/media/data", servers);
  servers->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  EXPECT_FALSE(answerOf([&](auto done) { share->mountWithUI(done); }));
  EXPECT_EQ(callsStarting(*servers, "mountVolumeWithURL"), std::vector<std::string>{"mountVolumeWithURL smb://nas.example.com/share"});
  VolumeSpecifier::setInsertionPrompt(nullptr);
  VolumeSpecifier::setModelClock(nullptr);
}

}  // namespace
}  // namespace ha::test
