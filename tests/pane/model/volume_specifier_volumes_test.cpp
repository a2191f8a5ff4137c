// labels: integration
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/archive/sequential_archive.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_model_fixture.h"
#include "pane/model/volume_specifier.h"
#include "support/command_output.h"
#include "support/loop_volume.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

// Total and available bytes as Python's os.statvfs sees the volume.
std::pair<int64_t, int64_t> statvfsSizes(const std::string& path) {
  // Python prints the two products on one line, parted by a space. The second uses f_bavail, the
  // blocks open to ordinary users, so blocks reserved for root do not count as free.
  std::istringstream out(commandOutput(std::string(HA_PYTHON) + " -c \"import os; s = os.statvfs('" + path +
                                       "'); print(s.f_blocks * s.f_frsize, s.f_bavail * s.f_frsize)\""));
  // With no output at all both stay -1, which is no possible size, so a failed run cannot pass for
  // an empty volume.
  int64_t total = -1, available = -1;
  out >> total >> available;
  return {total, available};
}

// The parameter is the file system type handed to LoopVolume.
class VolumeSpecifierVolumesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VolumeSpecifierVolumesTest, LoopImageIsDescribedByItsLabelRootAndSizes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
  useKeyTexts();
  LoopVolume volume(GetParam(), 0, "HalvoVol");
  ASSERT_TRUE(volume.ready());
  std::filesystem::create_directory(volume / "folder");
  const std::string root = volume.mountPoint().string();

  // The path is a folder below the mount point, so volumeRootPath matches only if the root was
  // worked out and not just copied from the path given.
  auto spec = VolumeSpecifier::withPath(root + "/folder", std::make_shared<pane::LocalVolumeFileManager>());
  ASSERT_TRUE(spec);
  const auto f = spec->fields();
  EXPECT_TRUE(f.volumeInfoValid);
  EXPECT_EQ(f.volumeName, "HalvoVol");
  EXPECT_EQ(f.volumeRootPath, root);
  // Read after the fields were taken; the test writes nothing to the volume in between, so the
  // sizes are compared exactly.
  const auto [total, available] = statvfsSizes(root);
  EXPECT_EQ(f.volumeSize, total);
  EXPECT_EQ(f.volumeFreeSpace, available);
  EXPECT_GT(f.volumePercentFull, 0.0f);
  EXPECT_LT(f.volumePercentFull, 100.0f);
  EXPECT_TRUE(f.supportsSymbolicLinks);
  EXPECT_TRUE(f.caseSensitive);
  EXPECT_FALSE(f.readOnly);
  EXPECT_FALSE(f.fsOnServer);
  // A loop device is a disk image; its file lies on the volume holding the temporary folder.
  EXPECT_TRUE(f.deviceInfoValid);
  EXPECT_TRUE(f.isDiskImage);
  // The image lies beside the mount point: a mount at /tmp/a/mnt would give /tmp/a/image.
  EXPECT_EQ(f.diskImagePath, (volume.mountPoint().parent_path() / "image").string());
  ASSERT_TRUE(f.diskImageParentVolume);
  EXPECT_TRUE(f.diskImageParentVolume->fields().isDiskImageParentVolume);
  // A missing GUID counts as empty here. Without this check, the comparison after decoding could
  // pass with both GUIDs missing.
  EXPECT_FALSE(f.deviceGUID.value_or("").empty());

  // An archive that carries the local manager brings a new, unconnected one back.
  spec->updateFields([](pane::VolumeSpecifierFields& g) { g.encodeFileManager = true; });
  std::string error;
  auto bytes = archiveSequential(Value::object(spec), &error);
  ASSERT_TRUE(bytes) << error;
  auto decoded = unarchiveSequential(*bytes);
  ASSERT_TRUE(decoded);
  auto back = std::dynamic_pointer_cast<VolumeSpecifier>(decoded->objectValue());
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::dynamic_pointer_cast<pane::LocalVolumeFileManager>(back->fileManager()));
  // Compares pointers: the decoded specifier must hold a manager object of its own, not share this
  // one.
  EXPECT_NE(back->fileManager(), spec->fileManager());
  EXPECT_EQ(back->fields().deviceGUID, f.deviceGUID);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeSpecifierVolumesTest, ::testing::Values("ext4", "xfs"));

}  // namespace
}  // namespace ha::test
