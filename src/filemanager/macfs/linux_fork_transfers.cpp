// Fork transfers on Linux (fork_transfers.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

struct DirectAlignment {
  uint32_t memory = 0, offset = 0;
};

// The file's direct-I/O alignment; zeros when the kernel or the file system gives none.
DirectAlignment directAlignment(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0 || !(stx.stx_mask & STATX_DIOALIGN)) return {};
  return {stx.stx_dio_mem_align, stx.stx_dio_offset_align};
}

bool aligned(uint64_t value, uint32_t alignment) { return alignment != 0 && value % alignment == 0; }

// One direct read of `length` rounded up to the alignment; nothing when the descriptor
// cannot be switched to direct I/O (the caller then reads through the cache).
std::optional<Result<uint64_t>> readDirect(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room) {
  const DirectAlignment a = directAlignment(fd);
  if (!aligned(reinterpret_cast<uintptr_t>(buffer), a.memory) || !aligned(offset, a.offset)) return std::nullopt;
  const size_t rounded = (length + a.offset - 1) / a.offset * a.offset;
  if (rounded > room) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return std::nullopt;
  size_t done = 0;
  Result<uint64_t> result = uint64_t(0);
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer + done, rounded - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && done == 0) {
      // The file system took the flag but refuses direct reads of this file.
      ::fcntl(fd, F_SETFL, flags);
      return std::nullopt;
    }
    if (n < 0) {
      result = Failure::fromErrno();
      break;
    }
    done += size_t(n);
    // A short direct read is the end of the file; the next offset would not be aligned.
    if (n == 0 || size_t(n) % a.offset != 0) break;
  }
  ::fcntl(fd, F_SETFL, flags);
  if (!result) return result;
  return Result<uint64_t>(uint64_t(std::min(done, length)));
}

}  // namespace

Result<uint64_t> LinuxStore::readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                                        ReadFrom from) {
  if (from == ReadFrom::Disk) {
    if (auto direct = readDirect(fd, offset, buffer, length, room)) return *direct;
    // Written back first, so that dropping the cached pages leaves the disk's bytes to read.
    // The whole file's pages go: a large folio reaching into the block stays cached unless
    // the advice covers all of it.
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  return fd::readAt(fd, offset, std::span<uint8_t>(buffer, length));
}

Result<uint64_t> LinuxStore::writeForkAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  return fd::writeAt(fd, offset, bytes);
}

Status LinuxStore::preallocateFork(int fd, uint64_t offset, uint64_t count) {
  if (count == 0) return Done{};
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(count)) != 0) return Failure::fromErrno();
  return Done{};
}

Result<uint64_t> LinuxStore::copyForkRange(int from, int to, uint64_t offset, uint64_t count) {
  loff_t in = loff_t(offset), out = loff_t(offset);
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(count), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::fromErrno();
    return uint64_t(n);
  }
}

Result<std::optional<fd::DataExtent>> LinuxStore::nextDataExtent(int fd, uint64_t offset, uint64_t size) {
  // The copy opens its own descriptors and reads and writes them only at given offsets.
  return fd::nextDataMovingOffset(fd, offset, size);
}

bool LinuxStore::onOneFileSystem(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace ha::macfs
