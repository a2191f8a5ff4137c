#pragma once
// The data of a regular file, read from the start, for operations that look at content
// (comparing two files). A final symbolic link is never followed. Failures carry the Darwin
// errno.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

// An open file read front to back; the file stays open (one descriptor) until it goes.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the data.
  virtual Result<size_t> read(uint8_t* buffer, size_t size) = 0;
};

class ItemContents {
 public:
  virtual ~ItemContents() = default;
  // The data of the regular file at `path`: 62 (ELOOP) for a symbolic link, 22 (EINVAL) for
  // anything else that is no regular file. Opening never blocks on a FIFO or a device.
  virtual Result<std::unique_ptr<ContentReader>> openContents(const std::string& path) = 0;
};

}  // namespace ha::macfs
