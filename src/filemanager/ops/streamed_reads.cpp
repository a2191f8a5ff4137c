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
  // Not offered to sendfile(2): measured over loopback, the kernel's page-by-page hand-over
  // of the file to the socket is slower than a read into the writer's recycled part buffer
  // and a send of it (4 MiB reads at two thirds of the speed, 128 MiB at 0.6-0.8 times).
  // Nor sent from a read-only mapping of the file (one copy, page cache to socket, instead of
  // a read and a send): at 4 MiB one run gave 0.95 times a raw sender against 0.87-0.90 and
  // the next 0.79-0.85 against 0.87-0.90, no gain beyond the runs' spread.
  return Value::dataMadeOnDemand(size_t(length), std::move(read));
}

}  // namespace ha::ops
