#pragma once
// The calls on an open fork descriptor, with Darwin codes: positioned transfers that never
// move the descriptor's offset, the offset itself, sizes, allocation and cache advice.
#include <cstdint>
#include <optional>
#include <span>

#include "base/piped_data.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs::fd {

// Reads until `buffer` is full or the end of the file; the bytes read.
Result<uint64_t> readAt(int fd, uint64_t offset, std::span<uint8_t> buffer);
// Writes all of `bytes` unless the volume refuses; the bytes written.
Result<uint64_t> writeAt(int fd, uint64_t offset, std::span<const uint8_t> bytes);
// One read(2) or write(2) at the descriptor's offset: the platform's plain descriptor calls.
Result<uint64_t> readOnce(int fd, std::span<uint8_t> buffer);
Result<uint64_t> writeOnce(int fd, std::span<const uint8_t> bytes);
// writeAt and writeOnce of a write's bytes. Bytes still in their pipes are moved on from
// there into a regular file (splice(2)): the kernel copies the pipes' pages into the file,
// not through this process. A file that does not take them so (opened to append, a file
// system without it) gets them from memory, and the same answer a write gives. Pipes that
// run dry part-way fail (EIO): the bytes they lack are nowhere else.
Result<uint64_t> writeBytesAt(int fd, uint64_t offset, const WriteBytes& bytes);
Result<uint64_t> writeBytesOnce(int fd, const WriteBytes& bytes);
// lseek(2); `whence` SEEK_SET, SEEK_CUR or SEEK_END.
Result<int64_t> seek(int fd, int64_t offset, int whence);
Result<uint64_t> size(int fd);
// Whether the descriptor is a regular file (false when it cannot be told).
bool isRegularFile(int fd);
Status truncate(int fd, uint64_t size);
// A stretch of a file that holds data: [start, end).
struct DataExtent {
  uint64_t start = 0;
  uint64_t end = 0;
};
// The first stretch of data at or after `offset`, clipped at `size` (SEEK_DATA, SEEK_HOLE):
// a copy moves these and leaves the holes between them holes. None when only holes (or
// nothing) lie between `offset` and `size`; a file system that cannot tell, or a file now
// shorter than `size`, gives the rest.
Result<std::optional<DataExtent>> nextData(int fd, uint64_t offset, uint64_t size);
// The same for a descriptor nobody reads at its offset (one that only positioned calls
// use): the offset the search leaves is not put back, two calls fewer.
Result<std::optional<DataExtent>> nextDataMovingOffset(int fd, uint64_t offset, uint64_t size);
// writeAt, but each page of zeros (4 KiB at a multiple of 4 KiB of the file) is left a
// hole instead; a file written so gets its size from truncate. All of `bytes` counts.
Result<uint64_t> writeAtLeavingHoles(int fd, uint64_t offset, std::span<const uint8_t> bytes);
// The bytes the file occupies on its volume (its blocks, holes not counted).
Result<uint64_t> allocatedBytes(int fd);
// Reserves `count` bytes past the file's allocated end without changing its size.
Result<uint64_t> allocate(int fd, uint64_t count);
// Cache advice: drop the file's cached pages (no caching) or read ahead.
void adviseNoCache(int fd);
void adviseSequential(int fd);
Status close(int fd);
// A second descriptor of the same open file (close-on-exec), for a read that outlives the
// request that started it.
Result<UniqueFd> duplicate(int fd);
// A new, empty memory file; and a memory file opened again, for reading or for reading and
// writing, with an offset of its own (what another open of a file would give).
Result<UniqueFd> memoryFile();
Result<UniqueFd> reopen(int fd, bool writable);

}  // namespace ha::macfs::fd
