#include "filemanager/ops/streamed_reads.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "filemanager/macfs/fork_descriptors.h"

namespace ha::ops {

Value streamedRead(UniqueFd source, uint64_t offset, uint64_t length, bool dropCache) {
  auto fd = std::make_shared<const UniqueFd>(std::move(source));
  const Value::FileBytes file{fd->get(), offset};
  auto read = [fd, offset, length, dropCache](uint8_t* at, size_t from, size_t count) {
    auto read = macfs::fd::readAt(fd->get(), offset + from, std::span<uint8_t>(at, count));
    if (!read || *read != count)
      throw std::runtime_error(read ? "the file ended before the bytes of the read already announced"
                                    : "the read failed with error " + std::to_string(read.error()));
    if (dropCache && from + count == length) macfs::fd::adviseNoCache(fd->get());
  };
  // Sent from the file itself, no read would drop its cached pages after.
  if (dropCache) return Value::dataMadeOnDemand(size_t(length), std::move(read));
  return Value::dataMadeOnDemand(size_t(length), std::move(read), file);
}

}  // namespace ha::ops
