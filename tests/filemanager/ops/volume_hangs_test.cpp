// labels: integration
// Volumes that never answer: a server mount whose helper hangs is stopped at the time limit
// (a fast clock here) with nothing left mounted or made; and a FUSE volume whose daemon never
// answers (this test holds /dev/fuse and stays silent) is left out of the list of volumes
// while its one probe hangs, never probed twice at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/local_volumes.h"
#include "filemanager/ops/server_mounts.h"
#include "platform/system_paths.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "support/private_mount_namespace.h"

using namespace ha;
using namespace ha::ops;
namespace fs = std::filesystem;

namespace {

TEST(ServerMountTimeLimit, AHelperThatHangsIsKilledWithWhatItStartedAndItsFolderGoes) {
  HA_REQUIRE_ROOT();
  test::TempRoot root;
  SystemPaths::reload();
  fs::create_directories(root / "media");
  fs::create_directories(root / "sbin");
  const std::string pidFile = root / "helper.pid";
  // The helper starts a child and waits for it: both must be gone afterwards.
  ASSERT_TRUE(test::writeTextFile(root / "sbin/mount.nfs",
                                  "#!/bin/sh\nsleep 1000 &\necho $$ $! > '" + pidFile + "'\nwait\n", 0755));
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  // Each look at the clock moves it on 5 seconds, so the limit comes after a few polls.
  double now = 0;
  ServerMountTiming timing;
  timing.now = [&] {
    if (fs::exists(pidFile)) now += 5;
    return now;
  };
  timing.poll = std::chrono::milliseconds(20);
  auto r = mountVolumeWithURL(*fm, *store, std::string("nfs://filer/exports/home"), std::nullopt, std::nullopt, timing);
  EXPECT_EQ(r.value.code, kUserCanceledErr);
  EXPECT_EQ(r.leaves, LastError::code(kUserCanceledErr));
  EXPECT_EQ(r.value.volume, 0);
  EXPECT_TRUE(fs::is_empty(root / "media")) << "the mount folder is removed";
  std::ifstream in(pidFile);
  pid_t helper = 0, child = 0;
  ASSERT_TRUE(in >> helper >> child);
  for (pid_t pid : {helper, child}) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
  }
  SystemPaths::reload();
}

TEST(ServerMountTimeLimit, UnknownSchemesAndUnsafeURLsStartNoHelper) {
  test::TempRoot root;
  SystemPaths::reload();
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  struct Case {
    std::optional<std::string> url, user;
    int32_t code;
  } cases[] = {
      {std::nullopt, std::nullopt, kParamErr},
      {"afp://server/share", std::nullopt, kDarwinENOTSUP},
      {"nfs://-oremount/exports", std::nullopt, kParamErr},
      {"smb://server", std::nullopt, kParamErr},
      {"smb://server/share", std::string("me\npassword=other"), kParamErr},
  };
  for (const auto& c : cases) {
    auto r = mountVolumeWithURL(*fm, *store, c.url, c.user, std::nullopt);
    EXPECT_EQ(r.value.code, c.code) << c.url.value_or("(null)");
  }
  EXPECT_FALSE(fs::exists(root / "media")) << "no folder was made";
  EXPECT_EQ(redactedURL("smb://me:secret@server/share"), "smb://server/share");
  EXPECT_EQ(redactedURL("nfs://filer/a@b"), "nfs://filer/a@b");
  EXPECT_EQ(redactedURL("smb://me:s3cr@t:/;pw@server/share"), "smb://server/share");  // a raw password
  SystemPaths::reload();
}

// A FUSE mount whose daemon (this test) never answers, in a mount namespace of this process
// alone, so that nothing else on the machine walks into it.
class SilentFuseMount {
 public:
  explicit SilentFuseMount(const fs::path& at) : at_(at) {
    if (!test::enterPrivateMountNamespace().empty()) return;
    fuse_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fuse_) return;
    const std::string options = "fd=" + std::to_string(fuse_.get()) + ",rootmode=40000,user_id=0,group_id=0";
    mounted_ = ::mount("silent", at.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SilentFuseMount() {
    fuse_.reset();  // the connection ends, and every request waiting on it fails
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  UniqueFd fuse_;
  bool mounted_ = false;
};

TEST(LocalVolumesWithAHang, AHangingFuseVolumeIsLeftOutWhileItsOneProbeHangs) {
  HA_REQUIRE_ROOT();
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  test::TempDir dir;
  const fs::path hanging = dir / "silent";
  fs::create_directory(hanging);
  std::atomic<int> probes{0};
  LocalVolumeProbes probing([&](const std::string& mountPoint) {
    ++probes;
    VLCollectLocalVolumeInfoOperation probe(mountPoint);
    probe.main();
    return probe.completed() ? probe.lastError() : int32_t(kIOErr);
  });
  {
    SilentFuseMount fuse(hanging);
    if (!fuse.mounted()) GTEST_SKIP() << "cannot mount FUSE here";
    test::LoopVolume healthy("ext4");
    ASSERT_TRUE(healthy.ready());
    auto store = macfs::linuxStore();
    auto fm = VLFileManager::create(store);
    fm->updateSettings([&](auto& s) {
      // Long enough for the healthy volume's probe on a loaded machine; the hanging one waits it out once.
      s.volumeScanTimeout = 5;
      s.additionalVolumeWhitelist =
          Value::array({Value(hanging.string()), Value(healthy.mountPoint().string())});
    });
    const std::vector<std::string> onlyHealthy{healthy.mountPoint().string()};
    auto list = [&] { return mountedLocalVolumePathsProbedBy(*fm, *store, probing).value.paths; };

    EXPECT_EQ(list(), onlyHealthy) << "the probe timed out";
    EXPECT_EQ(probing.hangingCount(), 1u);
    EXPECT_EQ(list(), onlyHealthy) << "within 5 s of the time-out";
    // Once the time-out's exclusion has lapsed, only the hanging probe keeps the volume out.
    ASSERT_TRUE(test::waitUntil([&] { return !fm->temporaryVolumeBlacklist(); }, 60)) << "the exclusion lapses after 5 s";
    EXPECT_EQ(list(), onlyHealthy) << "after 5 s its probe still hangs";
    EXPECT_EQ(probes.load(), 4) << "the hanging volume was probed once, the healthy one three times";
  }
  // With the connection gone the hung probe ends.
  for (int i = 0; i < 500 && probing.hangingCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probing.hangingCount(), 0u);
}

}  // namespace
