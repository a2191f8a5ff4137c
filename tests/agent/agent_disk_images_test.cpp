// labels: integration
// Attaching disk images (1302) over TCP against the agent binary, with the real image tool
// (raw ext4, a two-partition MBR image built apart with Python's struct, random bytes, a
// refused option, unmounting through 1064 leaving no loop device) and with a recording
// stand-in at the tool's place (the password on standard input only, the arguments' order,
// the first entity with a mount point, the codes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_command_calls.h"
#include "platform/system_paths.h"
#include "support/test_paths.h"

namespace {

using ha::Value;
using namespace ha::test;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct DiskImages : ::testing::Test {
  TempDir images;
  RunningAgent agent;
  ProtocolClient client;
  std::string tool() const { return ha::SystemPaths::get(ha::SystemPath::ImageTool); }
  std::string image(const std::string& name) const { return (images.path() / name).string(); }

  // Starts the agent with `installTool` putting the tool in place.
  void start(const std::function<void()>& installTool) {
    HA_REQUIRE_PRIVATE_NETWORK();
    agent.beforeLaunch = [&] {
      fs::create_directories(fs::path(tool()).parent_path());
      fs::create_directories(ha::SystemPaths::get(ha::SystemPath::VolumesRoot));
      installTool();
    };
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  }
  std::pair<Value, int32_t> attach(const std::string& path, std::optional<std::string> password = std::nullopt,
                                   std::vector<std::string> extras = {}) {
    Value::Dictionary d{{"0", Value(path)}};
    if (password) d["1"] = Value(*password);
    if (!extras.empty()) {
      Value::Array a;
      for (const auto& e : extras) a.push_back(Value(e));
      d["2"] = Value(a);
    }
    auto reply = client.call(agentRequest(ha::FourCC(1302), Value(d)));
    EXPECT_TRUE(reply);
    if (!reply) return {Value(), -2};
    // The operation leaves its code as the last error (1009).
    auto last = askAgent(client, 1009, Value());
    return {reply->value ? *reply->value : Value(), last.first.intValue()};
  }
};

struct RealTool : DiskImages {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start([&] { fs::copy_file(HA_IMAGE_TOOL, tool()); }));
  }
  void unmount(const std::string& mountPoint) {
    auto [v, code] = askAgent(client, 1064, argumentSet({Value(mountPoint), Value::boolean(false)}));
    EXPECT_EQ(code, 0) << mountPoint;
  }
  bool loopDeviceFor(const std::string& path) { return commandOutput("losetup -a").find(path) != std::string::npos; }
};

TEST_F(RealTool, ARawImageAndAPartitionedOneGiveTheirFirstMountPointAndLeaveNoLoopDevice) {
  ASSERT_EQ(std::system(("truncate -s 32M " + image("raw.img") + " && mkfs.ext4 -q -L Raw " + image("raw.img") +
                         " && " + HA_PYTHON + " " + HA_SOURCE_DIR + "/tests/agent/mbr_image.py " + image("two.img"))
                            .c_str()),
            0);
  struct Case {
    const char* image;
    const char* folder;  // the first entity's, under the volumes root
  } cases[] = {{"raw.img", "Raw"}, {"two.img", "First"}};
  for (const auto& c : cases) {
    auto [at, code] = attach(image(c.image));
    ASSERT_TRUE(at.isString()) << c.image << " " << code << "\n" << agent.log();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(at.stringValue(), ha::SystemPaths::get(ha::SystemPath::VolumesRoot) + "/" + c.folder);
    EXPECT_TRUE(loopDeviceFor(image(c.image)));
  }
  const std::string volumes = ha::SystemPaths::get(ha::SystemPath::VolumesRoot);
  EXPECT_TRUE(fs::exists(volumes + "/Second/second.txt")) << "the second partition is mounted too";
  for (const char* folder : {"Raw", "First", "Second"}) unmount(volumes + "/" + folder);
  EXPECT_TRUE(waitUntil([&] { return !loopDeviceFor(image("raw.img")) && !loopDeviceFor(image("two.img")); }, 10))
      << commandOutput("losetup -a");
}

TEST_F(RealTool, ImagesItCannotReadAndOptionsItDoesNotKnowGiveTheToolsStatus) {
  {
    std::ofstream out(image("random.img"));
    std::ifstream random("/dev/urandom");
    std::vector<char> bytes(1 << 20);
    random.read(bytes.data(), bytes.size());
    out.write(bytes.data(), bytes.size());
  }
  EXPECT_EQ(attach(image("random.img")), std::make_pair(Value(), 3));
  EXPECT_EQ(attach(image("random.img"), std::nullopt, {"-shadow"}), std::make_pair(Value(), 1));
  EXPECT_FALSE(loopDeviceFor(image("random.img")));
}

TEST_F(RealTool, AnEncryptedImageOpensWithItsPasswordOnly) {
  // The control node may exist where the kernel has no device mapper: it must open.
  const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) GTEST_SKIP() << "no device mapper in this kernel (/dev/mapper/control): LUKS images cannot be opened here";
  ::close(control);
  const std::string img = image("secret.img"), mapped = "halvo-test-luks";
  ASSERT_EQ(std::system(("truncate -s 64M " + img + " && printf sesame | cryptsetup luksFormat -q --pbkdf pbkdf2 "
                         "--pbkdf-force-iterations 1000 --key-file=- " + img + " && printf sesame | cryptsetup open "
                         "--key-file=- " + img + " " + mapped + " && mkfs.ext4 -q -L Vault /dev/mapper/" + mapped +
                         " && cryptsetup close " + mapped)
                            .c_str()),
            0);
  EXPECT_EQ(attach(img, "wrong"), std::make_pair(Value(), 5));
  auto [at, code] = attach(img, "sesame");
  ASSERT_TRUE(at.isString()) << code;
  EXPECT_EQ(at.stringValue(), ha::SystemPaths::get(ha::SystemPath::VolumesRoot) + "/Vault");
  unmount(at.stringValue());
  EXPECT_TRUE(waitUntil([&] { return !loopDeviceFor(img); }, 10)) << commandOutput("losetup -a");
}

// The stand-in writes its arguments and standard input beside the images and answers the
// property list the test gives it (in answer.plist), with the status in status.
struct StandInTool : DiskImages {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start([&] {
      std::ofstream(tool()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << image("argv") << "\ncat > " << image("stdin")
                            << "\ncat " << image("answer.plist") << "\nexit $(cat " << image("status") << ")\n";
      fs::permissions(tool(), fs::perms(0755));
    }));
  }
  void answer(const std::string& entities, int status = 0) {
    std::ofstream(image("answer.plist"))
        << "noise before\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>system-entities</key><array>" << entities << "</array></dict></plist>\nnoise after\n";
    std::ofstream(image("status")) << status;
  }
  static std::string entity(const std::string& device, const std::string& mountPoint = "") {
    return "<dict><key>dev-entry</key><string>" + device + "</string>" +
           (mountPoint.empty() ? "" : "<key>mount-point</key><string>" + mountPoint + "</string>") + "</dict>";
  }
};

TEST_F(StandInTool, ThePasswordGoesOnStandardInputOnlyAndTheFirstMountPointIsTheAnswer) {
  answer(entity("/dev/loop9") + entity("/dev/loop10", "/media/Second") + entity("/dev/loop11", "/media/Third"));
  EXPECT_EQ(attach("/srv/a.img", "sesame", {"-readonly", "-nobrowse"}), std::make_pair(Value("/media/Second"), 0));
  EXPECT_EQ(readFile(image("argv")), "attach\n-stdinpass\n-plist\n/srv/a.img\n-readonly\n-nobrowse\n");
  EXPECT_EQ(readFile(image("stdin")), "sesame");
  EXPECT_EQ(agent.log().find("sesame"), std::string::npos);

  // An empty password is none: nothing on the command line, nothing written.
  EXPECT_EQ(attach("/srv/a.img", "").first, Value("/media/Second"));
  EXPECT_EQ(readFile(image("argv")), "attach\n-plist\n/srv/a.img\n");
  EXPECT_EQ(readFile(image("stdin")), "");
}

TEST_F(StandInTool, AnswersWithoutAMountPointOrWithAStatusGiveNothing) {
  answer(entity("/dev/loop9"));
  EXPECT_EQ(attach("/srv/a.img"), std::make_pair(Value(), 8));
  answer(entity("/dev/loop9", "/media/X"), 7);
  EXPECT_EQ(attach("/srv/a.img", "pw"), std::make_pair(Value(), 7));
  // A relative image path is made absolute: never taken for an option.
  answer(entity("/dev/loop9", "/media/X"));
  attach("-evil.img");
  const std::string argv = readFile(image("argv"));
  EXPECT_EQ(argv.find("\n-evil.img"), std::string::npos) << argv;
  EXPECT_NE(argv.find("/-evil.img\n"), std::string::npos) << argv;
}

}  // namespace
