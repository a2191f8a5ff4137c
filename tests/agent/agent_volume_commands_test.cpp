// labels: integration
// The volume commands over TCP against the agent binary, on loop-mounted ext4, xfs and
// btrfs images (the btrfs one labelled): both volume records by path and by number in each
// client form, checked against os.statvfs, os.pathconf, findmnt, blkid -p and sysfs
// (tests/agent/volume_oracle.py); names, root folders, URLs and format names; the list of
// local volumes; unmounting a busy volume beneath observers; and server mounts through a
// fake mount helper, with the password kept off its command line and out of the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "file_command_calls.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

namespace {

using ha::Bytes;
using ha::FourCC;
using ha::Value;
using ha::test::Fields;
namespace fs = std::filesystem;

struct Form {
  const char* name;  // as volume_oracle.py names it
  int32_t byteOrder, width;
  size_t parmsSize, infoSize;
};
constexpr Form kForms[] = {{"le64", 1, 64, 44, 128}, {"be64", 0, 64, 44, 128}, {"le32", 1, 32, 32, 126},
                           {"be32", 0, 32, 32, 126}};

Fields oracle(const std::string& what, const std::string& a, const std::string& b = "") {
  return ha::test::commandFields(std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/volume_oracle.py' " +
                                 what + " '" + a + "' " + (b.empty() ? "" : "'" + b + "'"));
}
Fields decode(const char* what, const Form& form, const Value& record) {
  return oracle(what, form.name, ha::hexStringWithData(record.isData() ? record.dataValue() : Bytes{}));
}
uint64_t number(Fields& f, const std::string& key) { return f.count(key) ? std::stoull(f[key]) : ~uint64_t(0); }

// A 512-byte client name: its length and UTF-16 units in the form's byte order, as ASCII.
std::string nameText(const Bytes& name, const Form& form) {
  auto unit = [&](size_t at) {
    return form.byteOrder == 1 ? uint16_t(name[at] | name[at + 1] << 8) : uint16_t(name[at] << 8 | name[at + 1]);
  };
  if (name.size() != 512) return "<" + std::to_string(name.size()) + " bytes>";
  std::string s;
  for (size_t i = 0; i < unit(0) && i < 255; ++i) s += char(unit(2 + 2 * i));
  return s;
}

template <class Condition>
bool eventually(Condition done, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct VolumeCommands : ::testing::Test {
  std::optional<ha::test::LoopVolume> ext4, xfs, btrfs;
  ha::test::RunningAgent agent;
  ha::test::ProtocolClient client;
  ha::test::TempDir helperLog;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    ext4.emplace("ext4");
    xfs.emplace("xfs");
    btrfs.emplace("btrfs");
    ASSERT_TRUE(ext4->ready() && xfs->ready() && btrfs->ready());
    ASSERT_EQ(std::system(("btrfs filesystem label " + btrfs->mountPoint().string() + " Ledger >/dev/null 2>&1").c_str()),
              0);
    const fs::path root = agent.root.root().path();
    // (The agent reads the real block devices through its root: install-dev-root.sh links them.)
    fs::create_directories(root / "media");
    fs::create_directories(root / "sbin");
    // The mount helper records how it was called and what it was given, then mounts a tmpfs.
    const std::string log = helperLog.path().string();
    ASSERT_TRUE(ha::test::writeTextFile(
        (root / "sbin/mount.cifs").string(),
        "#!/bin/sh\n"
        "tr '\\0' ' ' < /proc/$$/cmdline > '" + log + "/cmdline'\n"
        "case \"$4\" in credentials=*) c=\"${4#credentials=}\"; cp \"$c\" '" + log + "/credentials';"
        " stat -c %a \"$c\" > '" + log + "/mode';; esac\n"
        "exec mount -t tmpfs -o size=1m halvotest \"$2\"\n",
        0755));
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }

  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) {
    return ha::test::askAgent(client, code, std::move(arguments));
  }
  Value askArchived(uint32_t code, Value arguments) {
    auto request = ha::test::agentRequest(FourCC(code), std::move(arguments), ha::SerializationMode::Archive);
    request.dataFormat = ha::kFormatArchive;
    auto reply = client.call(request, 60);
    return reply && reply->value ? *reply->value : Value();
  }
  int32_t lastError() { return int32_t(ask(1009, Value()).first.intValue()); }
  void useForm(const Form& form) {
    for (auto [code, value] : {std::pair{1164, form.byteOrder}, std::pair{11641, form.width}, std::pair{11642, form.width}})
      ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(code), Value(int32_t(value)))));
  }
  Value ref(const std::string& path) { return at(ask(1118, Value(path)).first, "1"); }
  int16_t volumeNumber(const std::string& path) {
    const Value answer = ask(1065, ref(path)).first;
    return int16_t(at(answer, "1").intValue());
  }
  static Value at(const Value& v, const char* key) {
    const Value* e = v.find(key);
    return e ? *e : Value();
  }
};

TEST_F(VolumeCommands, RecordsByPathAndNumberInEachFormAgreeWithTheSystemsTools) {
  struct Image {
    const ha::test::LoopVolume& volume;
    const char* type;
    uint16_t id, signature;
    const char* name;
  } images[] = {{*ext4, "ext4", 0x6578, 0x7434, "volume"},
                {*xfs, "xfs", 0x7866, 0x7300, "volume"},
                {*btrfs, "btrfs", 0x6274, 0x7266, "Ledger"}};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    ASSERT_NO_FATAL_FAILURE(useForm(form));
    for (const Image& image : images) {
      SCOPED_TRACE(image.type);
      const std::string mp = image.volume.mountPoint().string();
      Fields facts = oracle("facts", mp);
      ASSERT_EQ(facts["target"], mp);
      ASSERT_EQ(facts["fstype"], image.type);
      EXPECT_EQ(facts["label"], image.name == std::string("Ledger") ? "Ledger" : "");

      // Parameters by path, and with the device path.
      auto [parms, parmsCode] = ask(13202, Value(mp));
      ASSERT_EQ(parmsCode, 0);
      ASSERT_EQ(parms.dataValue().size(), form.parmsSize);
      Fields p = decode("parms", form, parms);
      EXPECT_EQ(p["version"], "5");
      EXPECT_EQ(p["serveradr"], "0");
      EXPECT_EQ(number(p, "grade"), number(facts, "bsize"));
      EXPECT_EQ(number(p, "maxname"), number(facts, "name_max"));
      const uint64_t bits = number(p, "extattr");
      EXPECT_EQ(bits & 0x60, 0x60u) << "long and multi-script names";
      EXPECT_EQ((bits >> 25) & 1, facts["removable"] == "1" ? 1u : 0u);
      EXPECT_EQ((bits >> 22) & 1, 1u) << "case-sensitive";
      EXPECT_EQ(number(p, "deviceid") != 0, form.width == 64) << "the 32-bit form drops the pointer";
      auto [withDevice, deviceCode] = ask(132021, Value(mp));
      EXPECT_EQ(at(withDevice, "0"), parms);
      EXPECT_EQ(at(withDevice, "1"), Value(facts["source"]));

      // Information by path; sizes may move on btrfs while it settles, so ask again then.
      Value info;
      Fields v;
      for (int attempt = 0; attempt < 5; ++attempt) {
        info = ask(13204, Value(mp)).first;
        v = decode("info", form, at(info, "vol"));
        facts = oracle("facts", mp);
        if (number(v, "freebytes") == number(facts, "bavail") * number(facts, "frsize")) break;
      }
      ASSERT_EQ(at(info, "vol").dataValue().size(), form.infoSize);
      EXPECT_EQ(number(v, "totalbytes"), number(facts, "blocks") * number(facts, "frsize"));
      EXPECT_EQ(number(v, "freebytes"), number(facts, "bavail") * number(facts, "frsize"));
      EXPECT_EQ(number(v, "blocksize"), number(facts, "frsize"));
      EXPECT_EQ(number(v, "totalblocks"), number(facts, "blocks") & 0xFFFFFFFF);
      EXPECT_EQ(number(v, "freeblocks"), number(facts, "bfree") & 0xFFFFFFFF);
      EXPECT_EQ(number(v, "filecount"), (number(facts, "files") - number(facts, "ffree")) & 0xFFFFFFFF);
      EXPECT_EQ(number(v, "fsid"), image.id);
      EXPECT_EQ(number(v, "signature"), image.signature);
      struct stat st {};
      ASSERT_EQ(::stat(mp.c_str(), &st), 0);
      EXPECT_EQ(number(v, "modify"), uint64_t(st.st_mtime));
      EXPECT_EQ(at(info, "n"), Value(std::string(image.name)));
      EXPECT_EQ(at(info, "fp"), Value(mp));

      // The same records by number, with the name, root folder and URL.
      const int16_t volume = volumeNumber(mp);
      ASSERT_LT(volume, 0);
      EXPECT_EQ(ask(1130, Value(volume)).first, parms);
      auto [byNumber, byNumberCode] = ask(11301, Value(volume));
      EXPECT_EQ(at(byNumber, "0"), parms);
      EXPECT_EQ(at(byNumber, "1"), Value(facts["source"]));
      const Value volumeInfo = ask(1121, Value(volume)).first;
      EXPECT_EQ(at(volumeInfo, "v"), at(info, "vol"));
      EXPECT_EQ(nameText(at(volumeInfo, "n").dataValue(), form), image.name);
      EXPECT_EQ(ask(1134, ha::test::argumentSet({at(volumeInfo, "r"), ref(mp)})).first.intValue(), 0)
          << "the root folder's reference names the mount point";
      EXPECT_EQ(askArchived(1120, Value(volume)), Value::url("file://" + mp + "/"));
      EXPECT_EQ(ask(1131, Value(volume)).first.intValue(), 0);
      EXPECT_EQ(lastError(), ha::kParamErr);
      EXPECT_TRUE(ask(1132, Value(volume)).first.isNull());

      // Format name, and no server URL for a local volume.
      const Value format = ask(1073, Value(mp)).first;
      EXPECT_TRUE(format.isString() && !format.stringValue().empty()) << format.describe();
      EXPECT_TRUE(askArchived(13205, Value(mp)).isNull());
      EXPECT_EQ(lastError(), 65);
    }
  }
}

TEST_F(VolumeCommands, TheUnlabelledBootVolumeHasNoNameAndAMissingNumberNoVolume) {
  Fields facts = oracle("facts", "/");
  if (!facts["label"].empty()) GTEST_SKIP() << "this machine's / has a label";
  const Value info = ask(13204, Value("/")).first;
  ASSERT_TRUE(info.isDictionary()) << info.describe();
  EXPECT_EQ(info.dictionaryValue().size(), 1u) << info.describe();
  EXPECT_TRUE(info.find("vol"));

  EXPECT_TRUE(ask(13202, Value("/no/such/volume")).first.isNull());
  EXPECT_TRUE(ask(1130, Value(int16_t(-1))).first.isNull());
  EXPECT_EQ(lastError(), ha::kNoSuchVolumeErr);
}

TEST_F(VolumeCommands, TheListHoldsTheImagesButNoTmpfsOrBindMount) {
  ha::test::LoopVolume scratch("tmpfs");
  ASSERT_TRUE(scratch.ready());
  fs::create_directory(*ext4 / "shared");
  const auto bound = ext4->bind(*ext4 / "shared");
  ASSERT_FALSE(bound.empty());
  auto [listed, code] = ask(1112, Value());
  ASSERT_TRUE(listed.isArray()) << listed.describe();
  auto holds = [&](const fs::path& p) {
    for (const auto& v : listed.arrayValue())
      if (v.stringValue() == p.string()) return true;
    return false;
  };
  for (const auto* image : {&*ext4, &*xfs, &*btrfs}) EXPECT_TRUE(holds(image->mountPoint())) << image->mountPoint();
  EXPECT_FALSE(holds(scratch.mountPoint()));
  EXPECT_FALSE(holds(bound));
  EXPECT_EQ(lastError(), 0);
}

TEST_F(VolumeCommands, ABusyVolumeStaysMountedAndLosesOnlyItsOwnObservers) {
  const std::string mp = ext4->mountPoint().string();
  const std::string sibling = mp + "B";  // shares the text "…/volume", not the folder
  ASSERT_TRUE(fs::create_directory(sibling));
  auto observe = [&](const std::string& path) {
    return ask(1185, ha::test::argumentSet({Value(path), Value::boolean(false)})).first;
  };
  const Value onVolume = observe(mp), onSibling = observe(sibling);
  ASSERT_TRUE(onVolume.isString() && onSibling.isString());

  ha::UniqueFd open(::open((*ext4 / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  ASSERT_TRUE(open);
  ask(1064, ha::test::argumentSet({Value(mp), Value::boolean(false)}));
  EXPECT_EQ(lastError(), ha::kDarwinEBUSY);
  EXPECT_TRUE(fs::exists(*ext4 / "held")) << "still mounted";

  std::ofstream(*ext4 / "new") << "x";
  std::ofstream(fs::path(sibling) / "new") << "x";
  EXPECT_TRUE(eventually([&] { return ask(1186, onSibling).first.intValue() != 0; })) << "the sibling's observer stays";
  EXPECT_EQ(ask(1186, onVolume).first.intValue(), 0) << "the volume's observer is gone";

  open.reset();
  ask(1064, ha::test::argumentSet({Value(mp), Value::boolean(false)}));
  EXPECT_EQ(lastError(), 0);
  EXPECT_FALSE(fs::exists(*ext4 / "held")) << "unmounted";
  ask(1064, Value::dictionary({{"1", Value::boolean(false)}}));
  EXPECT_EQ(lastError(), ha::kParamErr);
}

TEST_F(VolumeCommands, AServerMountGetsItsNumberWhileThePasswordStaysOffTheCommandLineAndOutOfTheLog) {
  ask(1005, Value::boolean(true));  // audit lines on
  const Value answer = askArchived(1133, ha::test::argumentSet({Value::url("smb://quentin:urlsecret@fileserver/share"),
                                                                Value("quentin"), Value("hunter2-secret")}));
  ASSERT_TRUE(answer.find("0")) << answer.describe() << agent.log();
  ASSERT_EQ(at(answer, "0").intValue(), 0) << answer.describe() << agent.log();
  const std::string mountPoint = agent.root.root().path() + "/media/share";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  Fields facts = oracle("facts", mountPoint);
  EXPECT_EQ(facts["target"], mountPoint);
  EXPECT_EQ(facts["fstype"], "tmpfs");
  EXPECT_EQ(int16_t(at(answer, "1").intValue()), volumeNumber(mountPoint));

  const std::string cmdline = ha::test::readTextFile((helperLog / "cmdline").string());
  EXPECT_NE(cmdline.find("//fileserver/share " + mountPoint + " -o credentials="), std::string::npos) << cmdline;
  const std::string credentials = ha::test::readTextFile((helperLog / "credentials").string());
  EXPECT_EQ(credentials, "username=quentin\npassword=hunter2-secret\n");
  EXPECT_EQ(ha::test::readTextFile((helperLog / "mode").string()), "600\n");
  const std::string log = agent.log();
  EXPECT_NE(log.find("mountVolumeWithURL"), std::string::npos) << "audited";
  for (const std::string secret : {"hunter2-secret", "urlsecret"}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  const std::string temporary = ha::SystemPaths::get(ha::SystemPath::TemporaryItemsDir);
  if (fs::exists(temporary)) {
    for (const auto& e : fs::directory_iterator(temporary))
      EXPECT_EQ(e.path().filename().string().find("mount-credentials"), std::string::npos) << "removed";
  }

  const Value other = askArchived(1133, Value::dictionary({{"0", Value::url("afp://fileserver/share")}}));
  EXPECT_EQ(at(other, "0").intValue(), ha::kDarwinENOTSUP) << other.describe();
  EXPECT_EQ(at(other, "1").intValue(), 0);
}

}  // namespace
