// labels: integration
// The target selector's volume sheet over this machine's own file manager: a disk image
// attached by the image tool while the sheet is up shows in its list at the next check
// (every 5 s), and leaves it once detached. Offscreen Qt, a test system root whose volumes
// root receives the image's volume.
#include <gtest/gtest.h>
#include <sys/mount.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "filemanager/core/file_manager.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model_ui/target_selector.h"
#include "platform/system_paths.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialog>
#include <QTableView>
#include <filesystem>

#include "pane/offscreen_application.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/unmount.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

bool listed(pane::TargetSelector& s, const QString& name) {
  QAbstractItemModel* m = s.volumePanel()->findChild<QTableView*>()->model();
  for (int row = 0; row < m->rowCount(); ++row)
    if (m->index(row, 1).data().toString() == name) return true;
  return false;
}

TEST(TargetSelectorImages, AnImageAttachedWhileTheSheetIsUpShowsAtTheNextCheck) {
  HA_REQUIRE_ROOT();
  ensureOffscreenApplication();
  TempDir root, images;
  const std::string image = (images / "backup.img").string();
  // The image's volume and loop device go, and the system root with them, however the test ends.
  struct Cleanup {
    std::string image, mountPoint;
    ~Cleanup() {
      if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
      if (const std::string loop = commandOutput("losetup -n -O NAME -j " + image); !loop.empty())
        (void)std::system(("losetup -d " + loop).c_str());
      ::unsetenv("HALVOAGENT_SYSROOT");
      SystemPaths::reload();
    }
  } cleanup{image, {}};
  ::setenv("HALVOAGENT_SYSROOT", root.path().c_str(), 1);
  SystemPaths::reload();
  const std::string volumes = SystemPaths::get(SystemPath::VolumesRoot);
  fs::create_directories(volumes);
  ASSERT_EQ(std::system(("truncate -s 16M " + image + " && mkfs.ext4 -q -F -L 'Backup Image' " + image).c_str()), 0);

  auto manager = std::make_shared<pane::LocalVolumeFileManager>();
  // The sheet opens only over a list of volumes; a chroot's "/" is a folder of another
  // volume, not a volume, and may be all the machine has.
  if (manager->mountedLocalVolumePaths().empty()) GTEST_SKIP() << "this machine lists no local volume";
  auto selector = pane::newTargetSelector(manager);
  QWidget window;
  window.show();
  std::vector<uint16_t> kinds;
  pane::TargetSelectionDelegate delegate;
  delegate.didChoosePathOfKind = [&](pane::TargetSelector&, const std::optional<std::string>&, uint16_t kind) {
    kinds.push_back(kind);
  };
  selector->browseForVolumePath(std::nullopt, std::nullopt, &window, delegate);
  ASSERT_TRUE(selector->volumePanel()->isVisible());
  EXPECT_FALSE(listed(*selector, "Backup Image"));

  const std::string answer = commandOutput(std::string(HA_IMAGE_TOOL) + " attach -plist " + image);
  ASSERT_NE(answer.find("mount-point"), std::string::npos) << answer;
  cleanup.mountPoint = volumes + "/Backup Image";
  EXPECT_TRUE(processEventsUntil([&] { return listed(*selector, "Backup Image"); }));  // the check runs every 5 s

  ASSERT_EQ(ha::test::unmountWhenFree(cleanup.mountPoint), 0);
  EXPECT_TRUE(processEventsUntil([&] { return !listed(*selector, "Backup Image"); }));

  selector->volumePanel()->reject();
  EXPECT_TRUE(processEventsUntil([&] { return !kinds.empty(); }));
  EXPECT_EQ(kinds, std::vector<uint16_t>{pane::kTargetNothing});
}

}  // namespace
}  // namespace ha::test
