// labels: integration
// A catalog write by path (13201) that locks the item, on loop-mounted ext4, xfs and btrfs
// volumes: with a creation date later than the modification date, every field is written
// and the item ends locked, the lock applied after the rest (a locked item takes no change).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "file_command_calls.h"

namespace {

using ha::Bytes;
using ha::FourCC;
using ha::NumType;
using ha::Value;

// The big-endian 32-bit client form of the catalog record.
constexpr size_t kNodeFlagsAt = 0, kCreateDateAt = 16, kContentDateAt = 24, kModeAt = 66, kFinderInfoAt = 72;
constexpr int32_t kWriteMask = 0x2 | 0x20 | 0x40 | 0x400 | 0x800;  // lock, dates, permissions, Finder info
constexpr int32_t kReadMask = 0x1F63;
constexpr uint32_t kModified = 3800000000u, kCreated = kModified + 86400;  // created a day after

uint32_t bigEndian(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
  return v;
}
void putBigEndian(Bytes& b, size_t at, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) b.at(at + i) = uint8_t(v >> (8 * (n - 1 - i)));
}

bool immutable(const std::string& path) {
  ha::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
}

struct CatalogLock : ha::test::FileCommandsOnVolume {
  void populate() override { std::ofstream(path("file")) << "content"; }
  void TearDown() override {
    if (volume && volume->ready()) std::system(("chattr -i '" + path("file") + "' 2>/dev/null").c_str());
  }
  Bytes record() {
    auto [value, code] = ask(13200, args({Value::integer(kReadMask, NumType::Int), Value(path("file"))}));
    EXPECT_EQ(code, 0);
    return value.isData() ? value.dataValue() : Bytes(144);
  }
};

TEST_P(CatalogLock, ALaterCreationDateAndTheLockAreAllWritten) {
  for (auto [code, value] : {std::pair{1164, 0}, std::pair{11641, 32}, std::pair{11642, 32}})
    ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(code), Value(int32_t(value)))));
  Bytes written = record();
  ASSERT_EQ(written.size(), 144u);
  putBigEndian(written, kNodeFlagsAt, 2, bigEndian(written, kNodeFlagsAt, 2) | 1);  // locked
  putBigEndian(written, kCreateDateAt, 2, 0);
  putBigEndian(written, kCreateDateAt + 2, 4, kCreated);
  putBigEndian(written, kContentDateAt, 2, 0);
  putBigEndian(written, kContentDateAt + 2, 4, kModified);
  putBigEndian(written, kModeAt, 2, 0100600);
  putBigEndian(written, kFinderInfoAt, 4, 0x54455854);  // 'TEXT'

  auto [result, code] = ask(13201, args({Value(written), Value::integer(kWriteMask, NumType::Int), Value(path("file"))}));
  EXPECT_EQ(code, 0) << result.describe();

  const Bytes read = record();
  EXPECT_EQ(bigEndian(read, kNodeFlagsAt, 2) & 1, 1u) << "locked";
  EXPECT_EQ(bigEndian(read, kCreateDateAt + 2, 4), kCreated);
  EXPECT_EQ(bigEndian(read, kContentDateAt + 2, 4), kModified);
  EXPECT_EQ(bigEndian(read, kModeAt, 2) & 07777, 0600u);
  EXPECT_EQ(bigEndian(read, kFinderInfoAt, 4), 0x54455854u);
  EXPECT_TRUE(immutable(path("file")));
}

INSTANTIATE_TEST_SUITE_P(Volumes, CatalogLock, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
