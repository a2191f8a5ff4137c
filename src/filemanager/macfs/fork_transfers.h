#pragma once
// Moving a fork's bytes between open descriptors for the copy engine: positioned reads into
// a caller's buffer (from the page cache or from the disk), positioned writes, preallocation
// and the kernel's copy between two files of one file system. Descriptors are the session's
// fork descriptors (ops/file_io.h); a failure carries the Darwin errno.
#include <cstddef>
#include <cstdint>
#include <span>

#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {

enum class ReadFrom : uint8_t {
  Cache,  // whatever the page cache holds
  Disk,   // what reached the volume: direct I/O where the alignment fits, else written
          // back and dropped from the cache before an ordinary read
};

class ForkTransfers {
 public:
  virtual ~ForkTransfers() = default;
  // Reads `length` bytes at `offset` into `buffer` (fewer only at the end of the file); the
  // bytes read. The buffer may be written up to `room` bytes (room >= length), which lets a
  // read from the disk round its length up to the volume's alignment.
  virtual Result<uint64_t> readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                                      ReadFrom from) = 0;
  // Writes all of `bytes` at `offset` unless the volume refuses; the bytes written.
  virtual Result<uint64_t> writeForkAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Reserves `count` bytes from `offset` without changing the file's size.
  virtual Status preallocateFork(int fd, uint64_t offset, uint64_t count) = 0;
  // The kernel's copy of up to `count` bytes at `offset` of `from` to the same offset of
  // `to` (extents shared where the file system can); the bytes moved, 0 when none were.
  virtual Result<uint64_t> copyForkRange(int from, int to, uint64_t offset, uint64_t count) = 0;
  // Whether the files of both descriptors are on one file system.
  virtual bool onOneFileSystem(int a, int b) = 0;
  // The next stretch of data at or after `offset` before `size` (holes are skipped, so a
  // copy keeps them); none when only holes follow. A store that keeps no holes has one.
  // The descriptor's offset may move: the copy uses only positioned calls on it.
  virtual Result<std::optional<fd::DataExtent>> nextDataExtent(int /*fd*/, uint64_t offset, uint64_t size) {
    if (offset >= size) return std::optional<fd::DataExtent>();
    return std::optional<fd::DataExtent>(fd::DataExtent{offset, size});
  }
  // The bytes the file occupies on its volume.
  virtual Result<uint64_t> allocatedForkBytes(int fd) { return fd::allocatedBytes(fd); }
  // Sets the file's size (a copy that ends in a hole writes nothing there). A file of that
  // size already is left alone: truncating to the size it has makes xfs read the file's
  // last block back from the disk to zero what follows the end.
  virtual Status setForkSize(int fd, uint64_t size) {
    if (auto now = fd::size(fd); now && *now == size) return Done{};
    return fd::truncate(fd, size);
  }
};

}  // namespace ha::macfs
