// labels: integration
// Detailed disk information (1170) and the ownership setting of volumes (1171, 1172) over
// TCP against the agent binary, on loop-mounted ext4, xfs and btrfs images. The answers are
// checked against findmnt, blkid -p and sysfs (tests/agent/disk_information_oracle.py).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "base/errors.h"
#include "file_command_calls.h"
#include "support/test_paths.h"

namespace {

using ha::Value;
using namespace ha::test;

// A logged-in agent beside a labelled volume of the parameter's type.
struct DiskInformation : ::testing::TestWithParam<const char*> {
  std::optional<LoopVolume> volume;
  RunningAgent agent;
  ProtocolClient client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    volume.emplace(GetParam());
    ASSERT_TRUE(volume->ready());
    const std::string type = GetParam(), at = mountPoint();
    const std::string label = type == "ext4" ? "e2label $(findmnt -n -o SOURCE --mountpoint " + at + ") Scratch"
                              : type == "xfs" ? "xfs_io -c 'label -s Scratch' " + at + " >/dev/null"
                                              : "btrfs filesystem label " + at + " Scratch";
    ASSERT_EQ(std::system((label + " && sync -f " + at).c_str()), 0) << label;
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  }
  std::string mountPoint() const { return volume->mountPoint().string(); }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) { return askAgent(client, code, std::move(arguments)); }
  static std::string text(const Value& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->isString() ? v->stringValue() : "<" + std::string(key) + " absent>";
  }
  static std::optional<bool> flag(const Value& d, const char* key) {
    const Value* v = d.find(key);
    return v ? std::optional<bool>(v->boolValue()) : std::nullopt;
  }
};

TEST_P(DiskInformation, TellsWhatTheSystemsToolsTellOfTheVolumeAndItsImage) {
  Fields want = commandFields(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                              "/tests/agent/disk_information_oracle.py " + mountPoint());
  ASSERT_FALSE(want["name"].empty());
  auto [info, code] = ask(1170, Value(mountPoint()));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text(info, "DAVolumeUUID"), want["uuid"]);
  EXPECT_FALSE(want["uuid"].empty());
  EXPECT_EQ(text(info, "DAVolumeKind"), want["type"]);
  EXPECT_EQ(flag(info, "isAPFS"), false);
  EXPECT_EQ(text(info, "DAVolumeName"), "Scratch");
  EXPECT_EQ(want["label"], "Scratch");
  EXPECT_EQ(text(info, "MountPoint"), mountPoint());
  EXPECT_EQ(text(info, "DAMediaUUID"), want["partuuid"]);
  EXPECT_EQ(text(info, "DADeviceModel"), "Disk Image");
  EXPECT_EQ(flag(info, "isDiskImage"), true);
  EXPECT_EQ(text(info, "DADeviceProtocol"), "Virtual Interface");
  EXPECT_EQ(text(info, "DABusName"), "loop");
  EXPECT_EQ(text(info, "DAMediaBSDName"), want["name"]);
  EXPECT_EQ(flag(info, "isSSD"), want["rotational"] == "0");
  EXPECT_EQ(text(info, "DADeviceVendor"), "");
  EXPECT_EQ(flag(info, "isCoreStorage"), false);
  EXPECT_EQ(flag(info, "isEncrypted"), false);
  EXPECT_EQ(text(info, "diskImagePath"), want["backing"]);
  EXPECT_EQ(flag(info, "diskImageEncrypted"), false);

  // The image is told only for the mount point as given, not for a path inside it or one
  // written with a final "/".
  for (const std::string& other : {mountPoint() + "/", mountPoint() + "/inner"}) {
    if (other.ends_with("inner")) std::filesystem::create_directory(other);
    auto [inner, innerCode] = ask(1170, Value(other));
    EXPECT_EQ(innerCode, 0) << other;
    EXPECT_EQ(text(inner, "DAMediaBSDName"), want["name"]) << other;
    EXPECT_FALSE(inner.find("diskImagePath")) << other;
  }
}

TEST_P(DiskInformation, OwnershipCanBeEnabledOnlyOnAMountPointAndNeverDisabled) {
  std::filesystem::create_directory(mountPoint() + "/folder");
  EXPECT_EQ(ask(1171, Value(mountPoint())).first.intValue(), 0);
  EXPECT_EQ(ask(1171, Value(mountPoint() + "/folder")).first.intValue(), 1);
  EXPECT_EQ(ask(1172, Value(mountPoint())).first.intValue(), 1);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DiskInformation, ::testing::Values("ext4", "xfs", "btrfs"));

// exFAT keeps no owners: over FUSE every item shows the mount's owner and mode, so enabling
// ownership on it fails, saying why once in the log.
TEST(OwnershipOnAVolumeWithoutOwners, CannotBeEnabled) {
  HA_REQUIRE_PRIVATE_NETWORK();
  LoopVolume exfat("exfat");
  ASSERT_TRUE(exfat.ready());
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ProtocolClient client;
  ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  EXPECT_EQ(askAgent(client, 1171, Value(exfat.mountPoint().string())).first.intValue(), 1);
  EXPECT_EQ(askAgent(client, 1172, Value(exfat.mountPoint().string())).first.intValue(), 1);
  const std::string log = agent.log();
  const std::string line = "Cannot enable ownership on " + exfat.mountPoint().string();
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one line";
}

// Volumes with no block device behind them, and paths that cannot be read.
TEST(DiskInformationRefusals, AnswerAnEmptyDictionaryWithTheError) {
  HA_REQUIRE_PRIVATE_NETWORK();
  LoopVolume tmpfs("tmpfs");
  ASSERT_TRUE(tmpfs.ready());
  RunningAgent agent;
  ProtocolClient client;
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  const std::pair<const char*, std::pair<std::string, int32_t>> cases[] = {
      {"tmpfs", {tmpfs.mountPoint().string(), ha::kDarwinEINVAL}},
      {"a missing path", {tmpfs.mountPoint().string() + "/missing", 2}},
  };
  for (const auto& [what, c] : cases) {
    auto [info, code] = askAgent(client, 1170, Value(c.first));
    EXPECT_EQ(info, Value::dictionary()) << what;
    EXPECT_EQ(code, c.second) << what;
  }
}

}  // namespace
