// labels: integration
// Fork copies on loop-mounted ext4, xfs and btrfs: every size of interest, with the kernel's
// copy on and off, compared with cmp; extents shared where the file system can; and a
// verification that reads what reached the disk, not what the page cache still holds.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "filemanager/copy/content_compare.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/fork_fixture.h"
#include "support/file_extents.h"
#include "support/loop_volume.h"

using namespace ha;
using namespace ha::test;

namespace {

constexpr uint64_t P = 64 * 1024;

bool sameBytes(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

TEST(ForkCopyOnVolumes, EverySizeArrivesWholeWithTheKernelsCopyOnAndOff) {
  HA_REQUIRE_ROOT();
  const uint64_t sizes[] = {0, P, P + 1, 10 << 20};
  for (const char* type : {"ext4", "xfs", "btrfs"}) {
    LoopVolume volume(type, std::string(type) == "ext4" ? 64 << 20 : 0);
    ASSERT_TRUE(volume.ready()) << type;
    for (const bool kernel : {false, true}) {
      for (const uint64_t size : sizes) {
        CopySides s(P, volume.mountPoint());
        s.setKernelCopy(kernel);
        const std::string name = std::to_string(size) + (kernel ? "k" : "b");
        writeFile(s.path("src" + name), patternBytes(size));
        s.params.at.dataForkSize = size;
        s.params.options.verifyCopy = 1;
        ASSERT_EQ(VLCopyItemsForks(s.path("src" + name), s.path("dst" + name), s.params, false, true).code(), 0)
            << type << " " << name;
        EXPECT_TRUE(sameBytes(s.path("src" + name), s.path("dst" + name))) << type << " " << name;
        bool usedKernel = false;
        for (const auto& t : s.destinationStore->transfers()) usedKernel |= t.kind == 'k';
        EXPECT_EQ(usedKernel, kernel && size > 0) << type << " " << name;
        // Where the file system shares extents, the kernel's copy of a large fork does.
        if (kernel && size == (10 << 20) && std::string(type) != "ext4") {
          auto extents = extentsOf(s.path("dst" + name));
          ASSERT_FALSE(extents.empty()) << type;
          EXPECT_TRUE(extents.front().shared) << type;
        }
        std::filesystem::remove(s.path("src" + name));
        std::filesystem::remove(s.path("dst" + name));
      }
    }
  }
}

TEST(ForkCopyOnVolumes, VerificationReadsWhatReachedTheDisk) {
  HA_REQUIRE_ROOT();
  LoopVolume volume("ext4", 64 << 20);
  ASSERT_TRUE(volume.ready());
  const std::string bytes = patternBytes(4 * P);
  // Pool buffers are page-aligned (direct reads); one byte off they are not (the cache is
  // written back and dropped before an ordinary read).
  for (const bool aligned : {true, false}) {
    CopySides s(P, volume.mountPoint());
    const std::string a = s.path(aligned ? "a1" : "a2"), b = s.path(aligned ? "b1" : "b2");
    writeFile(a, bytes);
    writeFile(b, bytes);
    ::sync();
    std::vector<uint8_t> first(P + 4096), second(P + 4096);
    if (!aligned) {
      s.params.buffers.first = first.data() + 1;
      s.params.buffers.second = second.data() + 1;
    }
    EXPECT_EQ(VLCompareFork(a, int64_t(bytes.size()), b, 0, "data", s.params).code(), 0);
    ASSERT_TRUE(readFile(b) == bytes);  // in the page cache now

    // Change the destination's bytes on the disk, beneath the file system's cache.
    auto extents = extentsOf(b);
    ASSERT_FALSE(extents.empty());
    {
      const int image = ::open((volume.mountPoint().parent_path() / "image").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(image, 0);
      const char garbage[16] = "not the pattern";
      ASSERT_EQ(::pwrite(image, garbage, sizeof garbage, off_t(extents.front().physical + 100)), 16);
      ::fsync(image);
      ::close(image);
    }
    ASSERT_TRUE(readFile(b) == bytes) << "the cache no longer holds the old bytes; nothing to show";
    EXPECT_EQ(VLCompareFork(a, int64_t(bytes.size()), b, 0, "data", s.params).code(), -1403) << aligned;
  }
}

}  // namespace
