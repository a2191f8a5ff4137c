#pragma once
// The calls on an open fork descriptor, with Darwin codes: positioned transfers that never
// move the descriptor's offset, the offset itself, sizes, allocation and cache advice.
#include <cstdint>
#include <span>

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
// lseek(2); `whence` SEEK_SET, SEEK_CUR or SEEK_END.
Result<int64_t> seek(int fd, int64_t offset, int whence);
Result<uint64_t> size(int fd);
Status truncate(int fd, uint64_t size);
// Reserves `count` bytes past the file's allocated end without changing its size.
Result<uint64_t> allocate(int fd, uint64_t count);
// Cache advice: drop the file's cached pages (no caching) or read ahead.
void adviseNoCache(int fd);
void adviseSequential(int fd);
Status close(int fd);
// A new, empty memory file; and a memory file opened again, for reading or for reading and
// writing, with an offset of its own (what another open of a file would give).
Result<UniqueFd> memoryFile();
Result<UniqueFd> reopen(int fd, bool writable);

}  // namespace ha::macfs::fd
