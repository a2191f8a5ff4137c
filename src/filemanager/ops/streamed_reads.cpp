#include "filemanager/ops/streamed_reads.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "filemanager/macfs/fork_descriptors.h"

namespace ha::ops {

Value streamedRead(UniqueFd source, uint64_t offset, uint64_t length, bool dropCache) {
  auto fd = std::make_shared<const UniqueFd>(std::move(source));
  auto read = [fd, offset, length, dropCache](uint8_t* at, size_t from, size_t count) {
    auto read = macfs::fd::readAt(fd->get(), offset + from, std::span<uint8_t>(at, count));
    if (!read || *read != count)
      throw std::runtime_error(read ? "the file ended before the bytes of the read already announced"
                                    : "the read failed with error " + std::to_string(read.error()));
    if (dropCache && from + count == length) macfs::fd::adviseNoCache(fd->get());
  };
  // A plain socket sends the bytes from a read-only mapping of the file, kept by the
  // connection for the next read of the file (VLNSocketConnection::sendMappedFileRange): one
  // copy, page cache to socket, where a read into the writer's part buffer and its send make
  // two. 64 MiB reads went from 0.70-0.79 times a raw sender to 0.94-1.08 (quiet and loaded);
  // 4 MiB gained 5-35% over the old way in the same rotation, but not beyond the spread of
  // runs of the two builds in alternation. Mapping without populating, with WILLNEED or
  // SEQUENTIAL advice, or in 2 MiB windows, and huge pages for the part buffer did no better.
  // Not offered to sendfile(2): over loopback the sent pages stay the file's until the client
  // reads them, so a write the session makes after a read could change the read's reply. A
  // read that drops the cache reads, so that the advice follows its last part.
  if (dropCache) return Value::dataMadeOnDemand(size_t(length), std::move(read));
  return Value::dataMadeOnDemand(size_t(length), std::move(read), Value::FileBytes{fd->get(), offset, true});
}

}  // namespace ha::ops
